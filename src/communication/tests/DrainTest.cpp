/*
 * Fills a change store and an error store with hand-made records, drains them and compares the
 * notifications that come out, with no engine behind them. Records enter through chained calls on
 * a small fixture; its drain returns a builder with two messages, updates and pushes, which the
 * tests flatten to text lines or search by parameter name. The expected values fix the order of
 * kinds, the JSON number kinds, the substitutes for non-finite numbers and the fate of records
 * that cannot be written.
 */
#include "communication/Drain.h"

#include "Logging/Logging.h"

#include <Morvel/Testing/LogCapture.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Vesk::communication;
namespace E = Vesk::Engine;
namespace json = boost::json;
using LogCapture = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;

std::string activeLog()
{
    return "/var/log/morvel.log";
}

/// Element identities in ascending address order; never read through.
struct Elements {
    // The index given to at() must stay below 4, as operator[] does not check it.
    std::array<int, 4> standIns{};

    // The template parameter hides the namespace alias E inside this function. The cast gives the
    // pointer type a record asks for without building an engine object.
    template <typename E>
    E const* at(std::size_t i) const noexcept
    {
        return reinterpret_cast<E const*>(&standIns[i]);
    }
};

struct Count {
    std::size_t n = 0;
    // The argument is ignored, so a visit adds one per call. The total is read from the same
    // object afterwards, so the visitor has to be passed by reference, not copied.
    template <typename K>
    void operator()(K const&)
    {
        ++n;
    }
};

struct Stores {
    E::ChangeCollection changes;
    E::ErrorCollection errors;

    template <typename T>
    Stores& change(T record)
    {
        E::push(changes, std::move(record));
        return *this;
    }
    template <typename T>
    Stores& error(T record)
    {
        E::push(errors, std::move(record));
        return *this;
    }

    // Without an argument the error notifications name the fixed log path. A test passes nullptr
    // to do without a provider, or a throwing one to break off the drain.
    NotificationBuilder drain(NotificationBuilder::LogFileProvider provider = &activeLog)
    {
        // The call must stay qualified: inside the class the plain name finds this member first,
        // which hides the namespace function.
        return Vesk::communication::drain(changes, errors, provider);
    }

    bool empty() const
    {
        Count changed, failed;
        changes.store().visit(changed);
        errors.store().visit(failed);
        return changed.n + failed.n == 0;
    }
};

/// One line per notification: "domain/action {parameters}".
std::vector<std::string> lines(Message const& message)
{
    std::vector<std::string> out;
    for (auto const& notification : message.notifications) {
        // A Boost.JSON object keeps insertion order, so the line shows the parameters in the order
        // the notification iterates them. The expected lines have the names sorted, and a change
        // of that order fails the comparison.
        json::object parameters;
        for (auto const& [name, value] : notification.parameters)
            parameters.emplace(name, value);
        out.push_back(notification.key.domain + "/" + notification.key.action + " " + json::serialize(parameters));
    }
    return out;
}

using Lines = std::vector<std::string>;

// Kind order outranks address and insertion order: the invalid gain at element 1 comes out before
// the invalid count at element 0, which was stored first. Within one kind, parameter a at element
// 0 precedes b at element 1, although b was stored earlier.
TEST(Drain, SplitsUpdatesAndPushesInStepOrder)
{
    Elements el;
    Stores s;
    // Pushed out of step order on purpose; the drain restores kind order.
    s.error(E::DeserialisationWarning{"old"})
        .error(E::InvalidParameterData<unsigned int>{"i", "count", 4294967295u, el.at<E::BaseParameter>(0)})
        .error(E::InvalidParameterData<E::DenormalisedValue<float>>{"i", "gain", E::DenormalisedValue<float>(-12.5f),
                                                                     el.at<E::BaseParameter>(1)})
        .error(E::GraphError{"cycle"})
        .change(E::PinActivityChanged{"i", 4294967295u, 5, el.at<E::Module>(0)})
        .change(E::ZonePreviewPositionChanged{"smp", "s-1", 1234.75})
        .change(E::ZonePreviewStatusChanged{"smp", "s-1", "playing", "loop", ""})
        .change(E::GenericMessage{"hello"})
        .change(E::ObservableChanged<std::vector<std::uint8_t>>{"i", "notes", std::vector<std::uint8_t>(128, 0), "",
                                                                 el.at<E::BaseObservable>(1)})
        .change(E::ObservableChanged<bool>{"i", "busy", true, "yes", el.at<E::BaseObservable>(0)})
        .change(E::ObservableChanged<int>{"i", "voices", -3, "-3", el.at<E::BaseObservable>(0)})
        .change(E::ObservableChanged<E::NormalisedValue>{"i", "level", E::NormalisedValue(0.5f), "-6 dB",
                                                          el.at<E::BaseObservable>(0)})
        .change(E::PropertyChanged<E::JSONString>{"i", "map", {R"({"a":1})"}, el.at<E::BaseProperty>(0)})
        .change(E::PropertyChanged<std::string>{"i", "name", "x", el.at<E::BaseProperty>(0)})
        .change(E::PropertyChanged<bool>{"i", "mono", false, el.at<E::BaseProperty>(0)})
        .change(E::PropertyChanged<unsigned int>{"i", "seed", 4294967295u, el.at<E::BaseProperty>(0)})
        .change(E::PropertyChanged<int>{"i", "max", -1, el.at<E::BaseProperty>(0)})
        .change(E::PropertyChanged<float>{"i", "rate", 0.25f, el.at<E::BaseProperty>(0)})
        .change(E::ParameterChanged<bool>{"i", "on", true, "On", el.at<E::BaseParameter>(0)})
        .change(E::ParameterChanged<unsigned int>{"i", "steps", 4294967295u, "max", el.at<E::BaseParameter>(0)})
        .change(E::ParameterChanged<int>{"i", "semi", -7, "-7 st", el.at<E::BaseParameter>(0)})
        .change(E::ParameterChanged<E::NormalisedValue>{"i", "b", E::NormalisedValue(0.5f), "50 %",
                                                         el.at<E::BaseParameter>(1)})
        .change(E::ParameterChanged<E::NormalisedValue>{"i", "a", E::NormalisedValue(0.25f), "25 %",
                                                         el.at<E::BaseParameter>(0)})
        .change(E::ProtocolVersion{"1.4"});

    LogCapture log;
    auto const builder = s.drain();
    // The floats are exact in binary, so their text is short: 0.25f prints as 2.5E-1 and -12.5f as
    // -1.25E1. 4294967295 is the largest 32-bit unsigned value and would become -1 in a signed
    // 32-bit int. The map property shows its text parsed into an object, not quoted as a string.
    EXPECT_EQ(lines(builder.updates),
              (Lines{
                  R"(content/protocol {"version":"1.4"})",
                  R"(module/parameterChanged {"displayValue":"25 %","instanceID":"i","parameterID":"a","value":2.5E-1})",
                  R"(module/parameterChanged {"displayValue":"50 %","instanceID":"i","parameterID":"b","value":5E-1})",
                  R"(module/parameterChanged {"displayValue":"-7 st","instanceID":"i","parameterID":"semi","value":-7})",
                  R"(module/parameterChanged {"displayValue":"max","instanceID":"i","parameterID":"steps","value":4294967295})",
                  R"(module/parameterChanged {"displayValue":"On","instanceID":"i","parameterID":"on","value":true})",
                  R"(module/propertyChanged {"instanceID":"i","propertyID":"rate","value":2.5E-1})",
                  R"(module/propertyChanged {"instanceID":"i","propertyID":"max","value":-1})",
                  R"(module/propertyChanged {"instanceID":"i","propertyID":"seed","value":4294967295})",
                  R"(module/propertyChanged {"instanceID":"i","propertyID":"mono","value":false})",
                  R"(module/propertyChanged {"instanceID":"i","propertyID":"name","value":"x"})",
                  R"(module/propertyChanged {"instanceID":"i","propertyID":"map","value":{"a":1}})",
                  R"(info/generic-message {"message":"hello"})",
                  R"(module/zonePreviewStatusChanged {"instanceID":"smp","mode":"loop","reason":"","sessionID":"s-1","state":"playing"})",
                  R"(error/graph {"logfile":"/var/log/morvel.log","message":"cycle"})",
                  R"(warning/invalid-parameter-data {"instanceID":"i","logfile":"/var/log/morvel.log","parameterID":"gain","value":-1.25E1})",
                  R"(warning/invalid-parameter-data {"instanceID":"i","logfile":"/var/log/morvel.log","parameterID":"count","value":4294967295})",
                  R"(warning/deserialisation {"logfile":"/var/log/morvel.log","message":"old"})",
              }));
    // The 128 zero bytes become an empty list because only non-zero bytes are listed. The position
    // 1234.75 keeps its fraction in value, while displayValue is cut to 1234.
    EXPECT_EQ(lines(builder.pushes),
              (Lines{
                  R"(module/observableChanged {"displayValue":"-6 dB","instanceID":"i","observableID":"level","type":"float","value":5E-1})",
                  R"(module/observableChanged {"displayValue":"-3","instanceID":"i","observableID":"voices","type":"int","value":-3})",
                  R"(module/observableChanged {"displayValue":"yes","instanceID":"i","observableID":"busy","type":"bool","value":true})",
                  R"(module/observableChanged {"displayValue":"","instanceID":"i","observableID":"notes","type":"midi-state","value":[]})",
                  R"(module/observableChanged {"displayValue":"1234","instanceID":"smp","observableID":"ZONE_PREVIEW_POS","sessionID":"s-1","type":"float","value":1.23475E3})",
                  R"(module/pinActivityChanged {"activeOutputPins":4294967295,"activeSignals":5,"instanceID":"i"})",
              }));
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(s.empty());

    // Kinds as stored: unsigned values never negative, the pin masks signed.
    auto const& steps = builder.updates.notifications[4].parameters.at("value");
    // Signed and unsigned 64-bit values print the same digits here, so the text comparison above
    // cannot tell them apart. Index 4 is steps and 16 is count among the updates, 5 is the pin
    // activity among the pushes; a record added to the chain above can shift them.
    EXPECT_TRUE(steps.is_uint64());
    EXPECT_TRUE(builder.pushes.notifications[5].parameters.at("activeOutputPins").is_int64());
    EXPECT_TRUE(builder.updates.notifications[16].parameters.at("value").is_uint64());
}

struct Conversion {
    char const* name;
    float value;
    double expected;
};

TEST(Drain, FloatsAreWidenedExactlyAndNonFiniteOnesReplaced)
{
    float const largest = std::numeric_limits<float>::max();
    // The first row expects the exact decimal expansion of 0.1f, and the comparison has no
    // tolerance. JSON has no notation for NaN or infinity, so NaN becomes 0 and the infinities
    // become the largest finite float with their sign.
    for (auto const& row : std::vector<Conversion>{
             {"tenth", 0.1f, 0.100000001490116119384765625},
             {"half", 0.5f, 0.5},
             {"nan", std::numeric_limits<float>::quiet_NaN(), 0.0},
             {"+inf", std::numeric_limits<float>::infinity(), double(largest)},
             {"-inf", -std::numeric_limits<float>::infinity(), -double(largest)},
         }) {
        Elements el;
        Stores s;
        // Sends the same float through six records, each of which yields a parameter called value.
        // The preview position is stored as a double, yet an infinite one is expected at the limit
        // of float, not of double.
        s.change(E::ParameterChanged<E::NormalisedValue>{"i", "p", E::NormalisedValue(row.value), "",
                                                          el.at<E::BaseParameter>(0)})
            .change(E::PropertyChanged<float>{"i", "f", row.value, el.at<E::BaseProperty>(0)})
            .change(E::ObservableChanged<E::NormalisedValue>{"i", "o", E::NormalisedValue(row.value), "",
                                                              el.at<E::BaseObservable>(0)})
            .change(E::ZonePreviewPositionChanged{"i", "s", double(row.value)})
            .error(E::InvalidParameterData<E::DenormalisedValue<float>>{"i", "d", E::DenormalisedValue<float>(row.value),
                                                                         el.at<E::BaseParameter>(0)})
            .error(E::InvalidParameterData<E::NormalisedValue>{"i", "n", E::NormalisedValue(row.value),
                                                                el.at<E::BaseParameter>(0)});
        auto const builder = s.drain();
        // Four of the six records become updates; the observable and the position become pushes.
        // Joining the lists lets one loop check them all.
        std::vector<Notification> all = builder.updates.notifications;
        all.insert(all.end(), builder.pushes.notifications.begin(), builder.pushes.notifications.end());
        ASSERT_EQ(all.size(), 6u) << row.name;
        for (auto const& notification : all) {
            auto const& value = notification.parameters.at("value");
            // get_double needs a value that holds a double, so the kind is asserted first. A NaN
            // replaced by an integer 0 would fail here.
            ASSERT_TRUE(value.is_double()) << row.name << " " << notification.key.action;
            EXPECT_EQ(value.get_double(), row.expected) << row.name << " " << notification.key.action;
        }
        // The whole update array stays JSON that a strict reader accepts.
        EXPECT_NO_THROW((void)json::parse(serializeNotifications(all))) << row.name;
    }
    // Shows that the first row has force: a conversion through the short text 0.1 would give this
    // other double.
    EXPECT_NE(double(0.1f), 0.1);
}

// The display text is the position cut to a 64-bit integer: -2.5 gives -2 where rounding down
// would give -3, and -0.9 gives 0 without a minus sign. Values out of range, such as 1e300, stop
// at the integer limits, since converting them directly is undefined in C++.
TEST(Drain, ZonePositionDisplayTruncatesTowardZero)
{
    struct Case {
        double position;
        char const* display;
    };
    for (auto const& row : std::vector<Case>{{1234.75, "1234"},
                                             {0.9, "0"},
                                             {-0.9, "0"},
                                             {-2.5, "-2"},
                                             {1e300, "9223372036854775807"},
                                             {-1e300, "-9223372036854775808"},
                                             {std::numeric_limits<double>::quiet_NaN(), "0"}}) {
        Stores s;
        s.change(E::ZonePreviewPositionChanged{"i", "s", row.position});
        auto const builder = s.drain();
        ASSERT_EQ(builder.pushes.notifications.size(), 1u);
        EXPECT_EQ(builder.pushes.notifications[0].parameters.at("displayValue"), json::value(row.display))
            << row.position;
    }
}

// Each non-zero byte becomes a pair of index and value, in ascending index order: 128 bytes with
// three set give three pairs.
TEST(Drain, ByteListsAreSentSparse)
{
    std::vector<std::uint8_t> bytes(128, 0);
    bytes[60] = 100;
    bytes[64] = 90;
    // The last index with the largest byte: a scan that stops one short would lose the pair, and a
    // signed reading would give -1.
    bytes[127] = 255;
    Elements el;
    Stores s;
    s.change(E::ObservableChanged<std::vector<std::uint8_t>>{"i", "notes", bytes, "", el.at<E::BaseObservable>(0)});
    auto const builder = s.drain();
    EXPECT_EQ(json::serialize(builder.pushes.notifications.at(0).parameters.at("value")),
              "[[60,100],[64,90],[127,255]]");
    EXPECT_TRUE(builder.updates.notifications.empty()); // only pushes stored: nothing to update
}

// With a null provider the logfile parameter is still present, as empty text. The missing instance
// was stored last but comes out first, because the drain goes by kind.
TEST(Drain, RefusedValuesCarryAnEmptyLogFileWithoutProvider)
{
    Elements el;
    Stores s;
    s.error(E::InvalidParameterData<int>{"i", "a", 3, el.at<E::BaseParameter>(0)})
        .error(E::InvalidParameterData<int>{"i", "b", 4, el.at<E::BaseParameter>(1)})
        .error(E::InvalidParameterData<bool>{"i", "c", true, el.at<E::BaseParameter>(0)})
        .error(E::MissingInstanceData{"i", el.at<E::ModuleSlot>(0)});
    EXPECT_EQ(lines(s.drain(nullptr).updates),
              (Lines{
                  R"(warning/missing-instance-data {"instanceID":"i","logfile":""})",
                  R"(warning/invalid-parameter-data {"instanceID":"i","logfile":"","parameterID":"a","value":3})",
                  R"(warning/invalid-parameter-data {"instanceID":"i","logfile":"","parameterID":"b","value":4})",
                  R"(warning/invalid-parameter-data {"instanceID":"i","logfile":"","parameterID":"c","value":true})",
              }));
}

// Three of the stored records cannot be turned into JSON, each for a different reason. They must
// cost only themselves: the other records still come out, and each failure logs one line.
TEST(Drain, ARecordThatCannotBeWrittenIsLoggedAndSkippedOnce)
{
    Elements el;
    Stores s;
    E::ModuleInstanceDescriptor broken;
    broken.instanceID = "fx-1";
    // The std::nullopt leaves an optional in the descriptor empty; reading it during the
    // conversion gives the bad optional access in the log below.
    broken.parameters.push_back(E::FloatParameterDescriptor("cut", "Cutoff", std::nullopt,
                                                            E::DenormalisedValue<float>(1000.0f),
                                                            E::DenormalisedValue<float>(20.0f),
                                                            E::DenormalisedValue<float>(20000.0f), "20", "20k", "Hz",
                                                            "1 kHz"));
    E::Notifications::GridChange badGraph;
    // The cast makes a vertex type of value 9, for which the conversion has no name.
    badGraph.vertices.push_back({E::Notifications::GridChange::VertexType(9), "v", "m", std::nullopt});

    // The map text ends inside an array, so the parser reports incomplete JSON. The ok record has
    // the same type and valid text, which shows that the failure stays with one record.
    s.change(E::PropertyChanged<E::JSONString>{"smp", "map", {R"({"zones":[1,2)"}, el.at<E::BaseProperty>(0)})
        .change(E::PropertyChanged<E::JSONString>{"smp", "ok", {"[1]"}, el.at<E::BaseProperty>(1)})
        .change(E::ModuleDescriptorChanged{broken})
        .change(E::ModuleGraphChanged{badGraph})
        .change(E::GenericMessage{"still here"})
        .change(E::ObservableChanged<int>{"i", "o", 1, "1", el.at<E::BaseObservable>(0)})
        .error(E::GraphError{"after"});

    LogCapture log;
    auto const builder = s.drain();
    EXPECT_EQ(lines(builder.updates), (Lines{
                                          R"(module/propertyChanged {"instanceID":"smp","propertyID":"ok","value":[1]})",
                                          R"(info/generic-message {"message":"still here"})",
                                          R"(error/graph {"logfile":"/var/log/morvel.log","message":"after"})",
                                      }));
    EXPECT_EQ(builder.pushes.notifications.size(), 1u);
    // Failures are logged in drain order, here the reverse of how the three were stored.
    EXPECT_EQ(log.text(), "ERROR: No notification for ModuleGraphChanged: unknown vertex object type\n"
                          "ERROR: No notification for ModuleDescriptorChanged of instance 'fx-1': bad optional access\n"
                          "ERROR: No notification for PropertyChanged<JSONString> of instance 'smp': "
                          "incomplete JSON\n");
    // Records that failed are removed like the others, so the second drain below has nothing to
    // retry or log again.
    EXPECT_TRUE(s.empty());

    LogCapture again;
    auto const next = s.drain();
    EXPECT_TRUE(next.updates.notifications.empty());
    EXPECT_TRUE(next.pushes.notifications.empty());
    EXPECT_EQ(again.text(), "");
}

// Exhausted memory is not treated as one bad record: std::bad_alloc leaves the drain instead of
// being logged and skipped, and both stores must still end up empty.
TEST(Drain, LackOfMemoryReachesTheCallerAndBothStoresAreEmptied)
{
    Stores s;
    s.change(E::GenericMessage{"one"}).error(E::GraphError{"two"}).error(E::UnknownParameterData{"i", "p"});
    // The provider is called for the error records, so it can throw in the middle of a drain. The
    // return type is spelled out because a lambda that only throws would otherwise return void.
    auto const exhausted = []() -> std::string { throw std::bad_alloc(); };
    EXPECT_THROW((void)s.drain(exhausted), std::bad_alloc);
    EXPECT_TRUE(s.empty());
}

// The limit lies between 1024 and 1025 levels. Boost.JSON by itself stops at 32, so the drain has
// to give its parser a greater depth for the first property to pass.
TEST(Drain, JsonPropertiesAreReadWithTheDocumentDepth)
{
    auto const nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    Elements el;
    Stores s;
    s.change(E::PropertyChanged<E::JSONString>{"i", "deep", {nested(1024)}, el.at<E::BaseProperty>(0)})
        .change(E::PropertyChanged<E::JSONString>{"i", "deeper", {nested(1025)}, el.at<E::BaseProperty>(1)});
    LogCapture log;
    auto const builder = s.drain();
    ASSERT_EQ(builder.updates.notifications.size(), 1u);
    EXPECT_EQ(builder.updates.notifications[0].parameters.at("propertyID"), json::value("deep"));
    EXPECT_EQ(log.count("ERROR: No notification for PropertyChanged<JSONString> of instance 'i': "), 1u);
}

TEST(Drain, AFullListDropsItsOldestAndTheNextDrainWarnsOnce)
{
    Stores s;
    // Stores the numbers 0 to capacity + 2. With room for 4096 the list ends up holding 3 to 4098,
    // as the oldest three give way to the newest.
    for (std::size_t i = 0; i < E::listCapacity + 3; ++i)
        s.change(E::ScriptMessage{"fn", std::to_string(i)});
    // This error follows the script messages in the updates and accounts for the + 1 in the
    // expected size.
    s.error(E::UnknownParameterData{"i", "p"});

    LogCapture log;
    auto const builder = s.drain();
    ASSERT_EQ(builder.updates.notifications.size(), E::listCapacity + 1);
    EXPECT_EQ(builder.updates.notifications.front().parameters.at("message"), json::value("3"));
    EXPECT_EQ(builder.updates.notifications[E::listCapacity - 1].parameters.at("message"),
              json::value(std::to_string(E::listCapacity + 2)));
    // The capacity is written out as 4096 here, so changing listCapacity also means changing this
    // text.
    EXPECT_EQ(log.text(), "WARN: Dropped 3 UI notification records: a list held more than 4096 since the last drain\n");

    LogCapture quiet;
    // The count of dropped records starts again after a drain, so a single record now gives one
    // notification and no second warning.
    s.change(E::ScriptMessage{"fn", "one"});
    EXPECT_EQ(s.drain().updates.notifications.size(), 1u);
    EXPECT_EQ(quiet.text(), "");
}

} // namespace
