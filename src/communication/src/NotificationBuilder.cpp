/*
 * Turns engine and application records into notifications, with one call operator for each record
 * type. Each operator appends one notification to the shared updates message, addressed by a
 * domain and an action, and then chains the record's fields onto it as named parameters. Plain
 * events go through update(), while most errors and warnings go through report(), which attaches
 * the log file first. The parameter names and the places where null is sent form the contract with
 * the receiver, so changing one here changes the protocol.
 */
#include "communication/NotificationBuilder.h"

#include "Logging/Logging.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Vesk::communication {

namespace {

namespace json = boost::json;
using Application::ProjectContext;

// Only a missing text becomes null. An empty string that is present stays "".
json::value textOrNull(std::optional<std::string> const& text)
{
    return text ? json::value(*text) : json::value(nullptr);
}

// Without both a name and an id there is no metadata at all, and null is sent instead of a partly
// filled object.
json::value instrumentMeta(ProjectContext::LoadedInstrumentContext const& instrument)
{
    if (!instrument.name || !instrument.id)
        return nullptr;
    json::object creator;
    // The creator is optional in a finer way: the object is present whenever meta is, with "" for
    // each part that is unknown. An instrument with only a nickname "ann" gives {"nickname":
    // "ann", "uid": ""}.
    creator.emplace("nickname", instrument.creatorNickname.value_or(""));
    creator.emplace("uid", instrument.creatorUid.value_or(""));
    json::object meta;
    meta.emplace("version", 1);
    meta.emplace("name", *instrument.name);
    meta.emplace("id", *instrument.id);
    meta.emplace("isFactory", instrument.isFactory);
    meta.emplace("creator", std::move(creator));
    return meta;
}

// A missing patch gives null, so the receiver can tell it from a patch whose name is empty.
json::value patchOf(ProjectContext::LoadedInstrumentContext const& instrument)
{
    if (!instrument.patch)
        return nullptr;
    json::object patch;
    patch.emplace("name", instrument.patch->name);
    patch.emplace("id", instrument.patch->id);
    return patch;
}

} // namespace

// The provider is asked anew for each report, so a log file that changes while running is picked
// up. With no provider set, the result is an empty string.
std::string NotificationBuilder::logFile() const
{
    return logFileProvider != nullptr ? logFileProvider() : std::string();
}

// The returned reference points into the list held by updates. Finish adding parameters through it
// before the next notification is appended, since growing the list may move its elements.
Notification& NotificationBuilder::update(char const* domain, char const* action)
{
    return updates.addNotificationFor({domain, action});
}

// Adds the logfile parameter ahead of those the caller chains on. It is present even when the path
// is empty.
Notification& NotificationBuilder::report(char const* domain, char const* action)
{
    // Fetched before the notification is appended, so a provider that throws leaves no half-filled
    // entry in updates.
    auto logfile = logFile();
    return update(domain, action).addParameter("logfile", std::move(logfile));
}

void NotificationBuilder::operator()(Engine::ProtocolVersion const& record)
{
    update(Keys::contentDomain, Keys::protocolAction).addParameter("version", record.version);
}

void NotificationBuilder::operator()(ApplicationSettings const& settings)
{
    update(Keys::contentDomain, Keys::applicationSettings)
        .addParameter("downloadServiceUrl", settings.downloadServiceUrl);
}

void NotificationBuilder::operator()(UiState const& state)
{
    update("ui-global", Keys::stateAction).addParameter("state", state.state);
}

// Flattens the nested info into single parameters. isMaster is derived by an exact comparison:
// "master" gives true, while "Master" or "master-2" gives false.
void NotificationBuilder::operator()(Engine::EngineVersion const& record)
{
    auto const& info = record.info;
    update(Keys::contentDomain, Keys::engineAction)
        .addParameter("version", info.version)
        .addParameter("branchName", info.branchName)
        .addParameter("isMaster", info.branchName == "master")
        .addParameter("isLocalBuild", info.isLocalBuild)
        .addParameter("buildDate", info.buildDate)
        .addParameter("commitHash", info.commitHash);
}

void NotificationBuilder::operator()(ApplicationSuperProperties const& properties)
{
    update(Keys::contentDomain, "properties")
        .addParameter("pluginType", properties.pluginType)
        .addParameter("instanceId", properties.instanceId)
        .addParameter("deviceId", properties.deviceId);
}

// Shares its domain with the UI state above, and the action alone tells the two apart.
void NotificationBuilder::operator()(Engine::LoadingState const& record)
{
    update("ui-global", "loading").addParameter("active", record.active).addParameter("value", record.value);
}

// Sends the same six parameters in both cases, with null for those that do not apply, so the
// receiver can rely on the keys and use type to choose between them.
void NotificationBuilder::operator()(Engine::ProjectStateChanged const& record)
{
    json::value meta = nullptr;
    json::value minimumVersion = nullptr;
    json::value patch = nullptr;
    json::value performanceUI = nullptr;
    json::value root = nullptr;
    // The defaults describe a state without an instrument. The instrument branch overrides them,
    // and the other branch fills in only the minimum version.
    char const* type = "invalid-chunk";
    // This test decides which accessor may be used: asInstrument() in this branch,
    // asInvalidStateData() in the other.
    if (record.context.holdsInstrument()) {
        auto const& instrument = record.context.asInstrument();
        // These can still be null for a loaded instrument. One without an id gives type
        // "valid-instrument" together with a null meta.
        meta = instrumentMeta(instrument);
        patch = patchOf(instrument);
        // An empty performance UI is reported as null, not as an empty value.
        if (!instrument.performanceUI.empty())
            performanceUI = instrument.performanceUI;
        if (instrument.root)
            root = instrument.root->string();
        type = "valid-instrument";
    } else {
        minimumVersion = textOrNull(record.context.asInvalidStateData().minimumRequiredAppVersion);
    }
    // The local values are moved because they are not used afterwards. type is a pointer to a
    // string literal, so moving it would gain nothing.
    update(Keys::projectDomain, Keys::stateAction)
        .addParameter("meta", std::move(meta))
        .addParameter("minimumRequiredAppVersion", std::move(minimumVersion))
        .addParameter("patch", std::move(patch))
        .addParameter("performanceUI", std::move(performanceUI))
        .addParameter("root", std::move(root))
        .addParameter("type", type);
}

// Without a target the notification is still sent, but with no parameters. Their absence is how
// the receiver learns that no target is set.
void NotificationBuilder::operator()(Engine::MidiLearnTargetChanged const& record)
{
    auto& notification = update(Keys::structureDomain, Keys::midiLearnArmedAction);
    if (record.target)
        notification.addParameter("instanceID", record.target->instanceId)
            .addParameter("parameterID", record.target->itemId);
}

// Sends the names as an array of index and name pairs, in the order in which the record iterates
// them. No names gives an empty array.
void NotificationBuilder::operator()(Engine::HostAutomationNamingChanged const& record)
{
    json::array names;
    names.reserve(record.names.size());
    for (auto const& [index, name] : record.names) {
        json::object entry;
        // The braces widen the index to the unsigned 64-bit kind of JSON number and make the
        // compiler reject a conversion that could lose values.
        entry.emplace("hostParameterIndex", std::uint64_t{index});
        entry.emplace("name", name);
        names.emplace_back(std::move(entry));
    }
    update(Keys::gridDomain, Keys::hostAutomationNamingChangedAction)
        .addParameter("hostAutomationNames", std::move(names));
}

// Script and generic messages are information, not failures, so they go through update() and have
// no logfile parameter.
void NotificationBuilder::operator()(Engine::ScriptMessage const& record)
{
    update(Keys::infoDomain, Keys::scriptMessageAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("message", record.message);
}

void NotificationBuilder::operator()(Engine::GenericMessage const& record)
{
    update(Keys::infoDomain, Keys::genericMessageAction).addParameter("message", record.message);
}

void NotificationBuilder::operator()(Engine::GraphError const& record)
{
    report(Keys::errorDomain, Keys::graphErrorAction).addParameter("message", record.message);
}

// The missing-data and unknown-data warnings below follow one pattern: a report in the warning
// domain with the instanceID, plus the id of the affected item where there is one.
void NotificationBuilder::operator()(Engine::MissingPropertyData const& record)
{
    report(Keys::warningDomain, Keys::missingPropertyDataAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("propertyID", record.propertyId);
}

void NotificationBuilder::operator()(Engine::MissingParameterData const& record)
{
    report(Keys::warningDomain, Keys::missingParameterDataAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("parameterID", record.parameterId);
}

void NotificationBuilder::operator()(Engine::MissingObservableData const& record)
{
    report(Keys::warningDomain, Keys::missingObservableDataAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("observableID", record.observableId);
}

void NotificationBuilder::operator()(Engine::MissingInstanceData const& record)
{
    report(Keys::warningDomain, Keys::missingInstanceDataAction).addParameter("instanceID", record.instanceId);
}

void NotificationBuilder::operator()(Engine::UnknownPropertyData const& record)
{
    report(Keys::warningDomain, Keys::unknownPropertyDataAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("propertyID", record.propertyId);
}

void NotificationBuilder::operator()(Engine::UnknownParameterData const& record)
{
    report(Keys::warningDomain, Keys::unknownParameterDataAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("parameterID", record.parameterId);
}

void NotificationBuilder::operator()(Engine::UnknownObservableData const& record)
{
    report(Keys::warningDomain, Keys::unknownObservableDataAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("observableID", record.observableId);
}

// Adds the moduleID, which the missing-instance warning above does not send.
void NotificationBuilder::operator()(Engine::UnknownInstanceData const& record)
{
    report(Keys::warningDomain, Keys::unknownInstanceDataAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("moduleID", record.moduleId);
}

void NotificationBuilder::operator()(Engine::FileOpenError const& record)
{
    report(Keys::errorDomain, Keys::fileOpenErrorAction)
        .addParameter("filepath", record.filePath)
        .addParameter("message", record.message);
}

// In the error domain but sent with update(), so unlike its neighbours it has no logfile
// parameter.
void NotificationBuilder::operator()(Engine::MissingContentLocationError const& record)
{
    update(Keys::errorDomain, Keys::missingContentLocationErrorAction)
        .addParameter("locationType", record.locationType);
}

void NotificationBuilder::operator()(Engine::DeserialisationError const& record)
{
    report(Keys::errorDomain, Keys::deserialisationErrorAction).addParameter("message", record.message);
}

// Uses the same action as the deserialisation error above. Only the domain separates a warning
// from an error, so a receiver has to look at both.
void NotificationBuilder::operator()(Engine::DeserialisationWarning const& record)
{
    report(Keys::warningDomain, Keys::deserialisationErrorAction).addParameter("message", record.message);
}

// The two type parameters have hyphenated names, unlike the ids beside them, and must be matched
// exactly as written.
void NotificationBuilder::operator()(Engine::PropertyError<Engine::TypeMismatch> const& record)
{
    report(Keys::warningDomain, Keys::invalidPropertyDataAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("propertyID", record.propertyId)
        .addParameter("property-type", record.error.propertyType)
        .addParameter("invalid-type", record.error.invalidType);
}

// Besides notifying the UI, this one writes the message to the application's own log. It is the
// only operator here that does so.
void NotificationBuilder::operator()(Engine::PropertyError<Engine::ScriptSyntaxError> const& record)
{
    report(Keys::errorDomain, Keys::scriptSyntaxErrorAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("propertyID", record.propertyId)
        .addParameter("lineNumber", record.error.line)
        .addParameter("message", record.error.message);
    VESK_LOG_WARN << "Script Syntax Error [instanceID: " << record.instanceId << "]: " << record.error.message;
}

// Sends the same domain, action and parameters as the module error below, so a receiver handles a
// script's runtime failure in one way for both records.
void NotificationBuilder::operator()(Engine::PropertyError<Engine::ScriptRuntimeError> const& record)
{
    report(Keys::errorDomain, Keys::scriptRuntimeErrorAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("lineNumber", record.error.line)
        .addParameter("message", record.error.message);
}

void NotificationBuilder::operator()(Engine::ModuleError<Engine::ScriptRuntimeError> const& record)
{
    report(Keys::errorDomain, Keys::scriptRuntimeErrorAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("lineNumber", record.error.line)
        .addParameter("message", record.error.message);
}

// Paths are converted to strings first because toJson takes a list of strings. Their order is
// kept, and an empty list gives an empty array.
void NotificationBuilder::operator()(Engine::PropertyError<Engine::SamplesLoadError> const& record)
{
    std::vector<std::string> paths;
    paths.reserve(record.error.samplePaths.size());
    for (auto const& path : record.error.samplePaths)
        paths.push_back(path.string());
    report(Keys::errorDomain, Keys::samplesLoadErrorAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("propertyID", record.propertyId)
        .addParameter("samplePaths", toJson(paths));
}

// Both versions are widened to unsigned 64-bit numbers, so the receiver can compare them as
// numbers and not as text.
void NotificationBuilder::operator()(Engine::PropertyError<Engine::ScriptVersionError> const& record)
{
    report(Keys::errorDomain, Keys::stringPropertyVersionErrorAction)
        .addParameter("instanceID", record.instanceId)
        .addParameter("propertyID", record.propertyId)
        .addParameter("expected-version", std::uint64_t{record.error.expectedVersion})
        .addParameter("actual-version", std::uint64_t{record.error.actualVersion});
}

} // namespace Vesk::communication
