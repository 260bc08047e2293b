/*
 * Turns the records collected since the last drain into notifications for the page. The change
 * store is visited first, then the error store; a visitor passes each record to the builder's
 * overload for its kind or, where there is none, writes the notification itself. Observable
 * values, the preview position and pin activity go to the builder's pushes, the other kinds
 * written here to its updates. A record that cannot be converted is logged and its partial output
 * removed, so the remaining records still go out, whereas lack of memory ends the drain.
 */
#include "communication/Drain.h"

#include "communication/DescriptorJson.h"

#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace Vesk::communication {

namespace {

namespace json = boost::json;
using namespace Engine;

// ---- kind names for the failure log -----------------------------------------

constexpr std::array<char const*, 31> changeKindNames{
    "ProtocolVersion",
    "EngineVersion",
    "ProjectStateChanged",
    "ModuleGraphChanged",
    "ModuleInstancesChanged",
    "ModuleDescriptorChanged",
    "ParameterChanged<NormalisedValue>",
    "ParameterChanged<int>",
    "ParameterChanged<unsigned int>",
    "ParameterChanged<bool>",
    "PropertyChanged<float>",
    "PropertyChanged<int>",
    "PropertyChanged<unsigned int>",
    "PropertyChanged<bool>",
    "PropertyChanged<std::string>",
    "PropertyChanged<JSONString>",
    "ObservableChanged<NormalisedValue>",
    "ObservableChanged<int>",
    "ObservableChanged<bool>",
    "ObservableChanged<bytes>",
    "MidiCCMappingChanged",
    "MidiLearnTargetChanged",
    "HostAutomationMappingChanged",
    "HostAutomationNamingChanged",
    "AvailableModulesDescriptor",
    "LoadingState",
    "ScriptMessage",
    "GenericMessage",
    "ZonePreviewStatusChanged",
    "ZonePreviewPositionChanged",
    "PinActivityChanged",
};

// A kind's position in ErrorKinds is its index here, so a kind added to the pack needs its name at
// the same place.
constexpr std::array<char const*, 24> errorKindNames{
    "GraphError",
    "MissingPropertyData",
    "MissingParameterData",
    "MissingObservableData",
    "MissingInstanceData",
    "UnknownPropertyData",
    "UnknownParameterData",
    "UnknownObservableData",
    "UnknownInstanceData",
    "PropertyError<TypeMismatch>",
    "PropertyError<ScriptSyntaxError>",
    "PropertyError<ScriptRuntimeError>",
    "ModuleError<ScriptRuntimeError>",
    "PropertyError<SamplesLoadError>",
    "PropertyError<ScriptVersionError>",
    "InvalidParameterData<DenormalisedValue<float>>",
    "InvalidParameterData<int>",
    "InvalidParameterData<unsigned int>",
    "InvalidParameterData<bool>",
    "InvalidParameterData<NormalisedValue>",
    "FileOpenError",
    "MissingContentLocationError",
    "DeserialisationError",
    "DeserialisationWarning",
};

// Left undefined, so that using it with anything but a pack fails to compile.
template <typename K, typename Pack>
struct KindIndex;
template <typename K, typename... Kinds>
struct KindIndex<K, Utility::pack<Kinds...>> {
    static constexpr bool found = (std::is_same_v<K, Kinds> || ...);
    // The fold counts the kinds before the first match and stops there. For K = B in pack<A, B,
    // C>, A raises the index to 1 and yields true, then B yields false and ends the fold, leaving
    // 1. Without a match the result is the pack's size, which is why `found` has to be asked
    // first.
    static constexpr std::size_t value = [] {
        std::size_t index = 0;
        (void)((std::is_same_v<K, Kinds> ? false : (++index, true)) && ...);
        return index;
    }();
};

template <typename Pack>
struct PackSize;
template <typename... Kinds>
struct PackSize<Utility::pack<Kinds...>> : std::integral_constant<std::size_t, sizeof...(Kinds)> {};
// Only the lengths are checked. Two swapped names would still compile and put the wrong kind in
// the failure log.
static_assert(changeKindNames.size() == PackSize<ChangeKinds>::value);
static_assert(errorKindNames.size() == PackSize<ErrorKinds>::value);

// The change kinds are searched first and everything else is taken for an error kind, so K must
// belong to one of the two packs.
template <typename K>
char const* kindName() noexcept
{
    if constexpr (KindIndex<K, ChangeKinds>::found) {
        return changeKindNames[KindIndex<K, ChangeKinds>::value];
    } else {
        return errorKindNames[KindIndex<K, ErrorKinds>::value];
    }
}

// ---- value conversions ----------------------------------------------------------

json::value jsonValue(NormalisedValue value) noexcept { return Json::writeFloat(value.value); }
json::value jsonValue(DenormalisedValue<float> value) noexcept { return Json::writeFloat(value.value); }
json::value jsonValue(float value) noexcept { return Json::writeFloat(value); }
// Widened without loss to boost.json's signed kind; the unsigned overload below uses the unsigned
// kind, so values above the int range keep their sign.
json::value jsonValue(int value) noexcept { return std::int64_t{value}; }
json::value jsonValue(unsigned int value) noexcept { return std::uint64_t{value}; }
json::value jsonValue(bool value) noexcept { return value; }
// The view makes the JSON value copy the text, so it does not depend on the record, which is
// cleared after the visit.
json::value jsonValue(std::string const& value) { return json::string_view(value); }
/// [[index, byte], ...] for the bytes that are not zero, in index order.
json::value jsonValue(std::vector<std::uint8_t> const& bytes)
{
    // Bytes {0, 5, 0, 127} become [[1,5],[3,127]], and a table of zeros becomes an empty array.
    // The page has to read a missing index as zero.
    json::array pairs;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != 0)
            pairs.emplace_back(json::array{std::int64_t(i), std::int64_t{bytes[i]}});
    return pairs;
}

/// A double as written: finite values unchanged, the others by the float rule.
double finiteDouble(double value) noexcept
{
    // JSON numbers cannot express infinity or NaN, so those are narrowed to float and replaced by
    // what Json::formF gives.
    return std::isfinite(value) ? value : Json::formF(static_cast<float>(value)).value;
}

/// The value truncated toward zero to a signed 64-bit integer, saturated at
/// its limits, as decimal text.
std::string truncatedText(double value)
{
    // This limit is exact as a double, while the largest 64-bit integer is not and would round up
    // to it. Testing with >= therefore keeps out of the cast every value too large for it, where
    // the result would be undefined. For example, -3.9 gives "-3" and 1e19 gives
    // "9223372036854775807".
    constexpr double limit = 9223372036854775808.0; // 2^63
    std::int64_t whole = 0;
    if (value >= limit)
        whole = std::numeric_limits<std::int64_t>::max();
    else if (value <= -limit)
        whole = std::numeric_limits<std::int64_t>::min();
    else
        whole = static_cast<std::int64_t>(value);
    return std::to_string(whole);
}

// The last branch takes every other type, here the byte tables, so a new observable type needs its
// own branch or it is labelled "midi-state".
template <typename T>
char const* observableType() noexcept
{
    if constexpr (std::is_same_v<T, NormalisedValue>)
        return "float";
    else if constexpr (std::is_same_v<T, int>)
        return "int";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else
        return "midi-state";
}

// Erases the tail instead of calling resize, which would need a default constructor that
// Notification lacks. The size must not exceed the current count.
void truncate(Message& message, std::size_t size)
{
    auto& notifications = message.notifications;
    notifications.erase(notifications.begin() + static_cast<std::ptrdiff_t>(size), notifications.end());
}

/// Offers each stored record to the builder's overload for its kind, or
/// writes the per-element notifications itself; one record at a time.
class StoreVisitor {
public:
    // Keeps a reference, so the builder must outlive the visitor.
    explicit StoreVisitor(NotificationBuilder& builder) noexcept : m_builder(builder) {}

    template <typename K>
    void operator()(K const& record)
    {
        // These counts mark where to cut back to. If there were five updates and the writer throws
        // while filling the sixth, the list returns to five.
        auto const updates = m_builder.updates.notifications.size();
        auto const pushes = m_builder.pushes.notifications.size();
        try {
            write(record);
        } catch (std::bad_alloc const&) {
            // Lack of memory is not the fault of one record, so it is passed up to end the drain
            // instead of being logged and skipped.
            throw;
        } catch (std::exception const& error) {
            // Both lists are cut because the record's kind decides which one was appended to, and
            // this code does not ask.
            truncate(m_builder.updates, updates);
            truncate(m_builder.pushes, pushes);
            logFailure(record, error);
        }
    }

private:
    /// A JSON text becomes the document it holds (boost.json's system_error
    /// for a text that is not JSON), made on the builder's storage.
    template <typename T>
    json::value convert(T const& value) const
    {
        // Only JSONString is parsed; a plain std::string property stays a JSON string even if its
        // text looks like JSON.
        if constexpr (std::is_same_v<T, JSONString>)
            return communication::toJson(value, m_builder.storage);
        else
            return jsonValue(value);
    }

    template <typename K>
    void write(K const& record)
    {
        // Decided at compile time for each kind. An overload added to the builder takes precedence
        // over a writeOwn here, and a kind with neither does not compile.
        if constexpr (requires { m_builder(record); })
            m_builder(record);
        else
            writeOwn(record);
    }

    template <typename T>
    void writeOwn(ParameterChanged<T> const& record)
    {
        auto value = jsonValue(record.value);
        // The parameters are chained in one expression because the returned reference is good only
        // until the next append.
        m_builder.updates.addNotificationFor({Keys::moduleDomain, "parameterChanged"})
            .addParameter("instanceID", record.instanceId)
            .addParameter("parameterID", record.parameterId)
            .addParameter("value", std::move(value))
            .addParameter("displayValue", record.displayValue);
    }

    template <typename T>
    void writeOwn(PropertyChanged<T> const& record)
    {
        // Converted before the append, so a text that fails to parse throws while the list is
        // still untouched.
        auto value = convert(record.value);
        m_builder.updates.addNotificationFor({Keys::moduleDomain, "propertyChanged"})
            .addParameter("instanceID", record.instanceId)
            .addParameter("propertyID", record.propertyId)
            .addParameter("value", std::move(value));
    }

    template <typename T>
    void writeOwn(ObservableChanged<T> const& record)
    {
        // The type sent with it tells the page how to read the value, since a byte table arrives
        // as index and byte pairs rather than as a single number.
        auto value = jsonValue(record.value);
        m_builder.pushes.addNotificationFor({Keys::moduleDomain, "observableChanged"})
            .addParameter("instanceID", record.instanceId)
            .addParameter("observableID", record.observableId)
            .addParameter("value", std::move(value))
            .addParameter("displayValue", record.displayValue)
            .addParameter("type", observableType<T>());
    }

    void writeOwn(ZonePreviewStatusChanged const& record)
    {
        // The status goes with the updates although the position of the same preview goes with the
        // pushes, so the two travel in separate lists.
        m_builder.updates.addNotificationFor({Keys::moduleDomain, "zonePreviewStatusChanged"})
            .addParameter("instanceID", record.instanceId)
            .addParameter("sessionID", record.sessionId)
            .addParameter("state", record.state)
            .addParameter("mode", record.mode)
            .addParameter("reason", record.reason);
    }

    void writeOwn(ZonePreviewPositionChanged const& record)
    {
        // The number and its display text both come from this adjusted value, so they agree:
        // 1234.7 is sent as 1234.7 with the text "1234".
        double const position = finiteDouble(record.position);
        // Sent under the same action as ordinary observables, with a fixed observable ID; the
        // session ID is the extra member that ties it to one preview.
        m_builder.pushes.addNotificationFor({Keys::moduleDomain, "observableChanged"})
            .addParameter("instanceID", record.instanceId)
            .addParameter("observableID", "ZONE_PREVIEW_POS")
            .addParameter("value", position)
            .addParameter("displayValue", truncatedText(position))
            .addParameter("sessionID", record.sessionId)
            .addParameter("type", "float");
    }

    void writeOwn(PinActivityChanged const& record)
    {
        // The braces reject a narrowing conversion, so changing either field to an unsigned 64-bit
        // type would stop this from compiling.
        m_builder.pushes.addNotificationFor({Keys::moduleDomain, "pinActivityChanged"})
            .addParameter("instanceID", record.instanceId)
            .addParameter("activeOutputPins", std::int64_t{record.activeOutputPins})
            .addParameter("activeSignals", std::int64_t{record.activeSignals});
    }

    template <typename T>
    void writeOwn(InvalidParameterData<T> const& record)
    {
        auto value = jsonValue(record.value);
        // Fetched before the append, so a provider that throws leaves no half-filled warning
        // behind.
        auto logfile = m_builder.logFile();
        m_builder.updates.addNotificationFor({Keys::warningDomain, Keys::invalidParameterDataAction})
            .addParameter("instanceID", record.instanceId)
            .addParameter("parameterID", record.parameterId)
            .addParameter("value", std::move(value))
            .addParameter("logfile", std::move(logfile));
    }

    // Finds the instance to name at compile time: the record's own instanceId, else the ID inside
    // its descriptor, else none. A failed property could read "No notification for
    // PropertyChanged<JSONString> of instance 'a1'", followed by the error text.
    template <typename K>
    static void logFailure(K const& record, std::exception const& error)
    {
        if constexpr (requires { record.instanceId; })
            VESK_LOG_ERROR << "No notification for " << kindName<K>() << " of instance '" << record.instanceId
                           << "': " << Json::errorText(error);
        else if constexpr (requires { record.descriptor.instanceID; })
            VESK_LOG_ERROR << "No notification for " << kindName<K>() << " of instance '"
                           << record.descriptor.instanceID << "': " << Json::errorText(error);
        else
            VESK_LOG_ERROR << "No notification for " << kindName<K>() << ": " << Json::errorText(error);
    }

    NotificationBuilder& m_builder;
};

} // namespace

void drainInto(NotificationBuilder& builder, ChangeCollection& changes, ErrorCollection& errors)
{
    // Both stores end empty, also when lack of memory ends the visit early.
    struct ClearBoth {
        ChangeCollection& changes;
        ErrorCollection& errors;
        ~ClearBoth()
        {
            // On the normal path this repeats the clears made after each visit; on an exception it
            // is the one that empties the stores, so the same records are not visited again by the
            // next drain.
            changes.store().clear();
            errors.store().clear();
        }
    } const clearBoth{changes, errors};

    // Read before anything is cleared and reported as one sum: 3 dropped changes and 2 dropped
    // errors are logged as 5.
    auto const dropped = changes.store().droppedRecords() + errors.store().droppedRecords();
    StoreVisitor visitor(builder);
    // Changes come before errors, so within the updates an error follows the state changes of the
    // same drain, whichever was recorded first.
    changes.store().visit(visitor);
    changes.store().clear();
    errors.store().visit(visitor);
    errors.store().clear();
    if (dropped != 0)
        VESK_LOG_WARN << "Dropped " << dropped << " UI notification records: a list held more than "
                      << listCapacity << " since the last drain";
}

NotificationBuilder drain(ChangeCollection& changes, ErrorCollection& errors,
                          NotificationBuilder::LogFileProvider logFileProvider)
{
    // A fresh builder starts with empty lists and its own storage, so nothing carries over from an
    // earlier drain. If the drain throws, the notifications made so far are lost with it.
    NotificationBuilder builder(logFileProvider);
    drainInto(builder, changes, errors);
    return builder;
}

} // namespace Vesk::communication
