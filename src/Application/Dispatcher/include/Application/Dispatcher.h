#pragma once

// The command table of the web user interface: every command the page sends
// is looked up by domain and action, its named parameters are checked and
// converted, and exactly one operation of the core, the editor or the
// platform is called. A command that fails logs one ERROR line and ends
// there; nothing reaches the page for it.

#include "Application/ApiBuilder.h"
#include "Application/TarnProcessorInterface.h"

#include "Engine/Properties.h"

#include <boost/json/value.hpp>

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace Vesk::Application {

/// What the dispatcher calls of the editor controller.
class TarnEditorInterface {
public:
    virtual ~TarnEditorInterface() = default;
    virtual void sendFullStateDump() = 0;
    virtual void onShowCustomAudioSettingsPanel() const = 0;
};

/// Takes one serialised reply and sends it to the page.
using ReplyFunction = std::function<void(std::string const&)>;

class Dispatcher {
public:
    using Actions = communication::ApiBuilder::Actions;
    using Documentation = communication::ApiBuilder::Documentation;

    /// Registers the 35 commands; the editor and the core outlive the dispatcher.
    Dispatcher(TarnEditorInterface& editor, TarnProcessorInterface& core, ReplyFunction reply);

    /// None: nothing; one: `invokeCommand`; more: `processBatch`.
    void doCommands(std::vector<communication::Command> const& commands);
    /// The same, handing a batch the commands' parameters without copying them.
    void doCommands(std::vector<communication::Command>&& commands);
    void doCommand(communication::Command const& command);
    /// Property changes applied together; anything else refuses the whole list.
    void processBatch(std::vector<communication::Command> const& commands);
    /// The same; the parameters are moved out of the commands.
    void processBatch(std::vector<communication::Command>&& commands);

    /// Every documented command as one line of compact JSON.
    void dumpProtocol(std::ostream& out) const;

    /// Merges the commands `registration` adds; a key already present keeps
    /// its first handler and documentation. An empty function throws
    /// std::bad_function_call and changes nothing.
    void bindAdditionalTarget(std::function<void(communication::ApiBuilder&)> const& registration);

    Actions const& actions() const noexcept { return actions_; }
    Documentation const& documentation() const noexcept { return documentation_; }

private:
    Actions actions_;
    Documentation documentation_;
};

namespace Dispatcher_detail {

/// Runs the handler of `key` with `parameters`; every failure is logged at
/// ERROR and nothing escapes.
void invokeCommand(Dispatcher::Actions const& actions, communication::DomainAndAction const& key,
                   communication::ParameterMap const& parameters) noexcept;

/// A property value of the page as the core takes it: bool, an int of the
/// low 32 bits of a signed integer, a float, a string, or the compact JSON
/// text of an array or object; null and integers beyond int64 are refused
/// with std::invalid_argument.
Engine::PropertyValue convertPropertyValue(boost::json::value const& value);

/// Note and velocity in 0..127, then channel in 1..16; std::invalid_argument otherwise.
void validateNoteVelocityAndChannel(long long note, long long velocity, long long channel);

} // namespace Dispatcher_detail

} // namespace Vesk::Application
