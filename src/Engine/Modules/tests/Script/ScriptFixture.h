#pragma once

// A script processor over declared items and the buffers of its blocks
// (BlockFixture), allocated up front so that blocks run without allocating.

#include "../BlockAllocationGuard.h"

#include "Engine/Processors/ScriptProcessor.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {

inline UniversalMidiPacket packet(std::uint32_t status, std::uint32_t channel, std::uint32_t byte1,
                                  std::uint32_t byte0, std::uint32_t word1, std::uint32_t type = 4)
{
    return {(type << 28) | (status << 20) | (channel << 16) | (byte1 << 8) | byte0, word1};
}

/// The items a script declares, made by hand.
struct Items {
    std::shared_ptr<Parameters> parameters = std::make_shared<Parameters>();
    std::shared_ptr<Observables> observables = std::make_shared<Observables>();
    std::shared_ptr<ParameterControlSignals> signals = std::make_shared<ParameterControlSignals>();
    std::vector<ModulePin> outputs{ModulePin(ModulePinType::Midi, "MIDI Output 1", "MO1")};

    /// "level" float 0..10, "steps" int -5..5, "mode" enum a/b/c, "on" bool.
    static Items standard()
    {
        Items items;
        items.parameters->addParameter<FloatParameter>("Level", "level", DenormalisedValue<float>(1.0f),
                                                       ParameterUnit(""), LinearScaler{{0.0f, 10.0f}},
                                                       DefaultValueFormatter<DenormalisedValue<float>, false>{});
        items.parameters->addParameter<IntegerParameter>("Steps", "steps", 0, -5, 5, ParameterUnit(""));
        items.parameters->addParameter<EnumParameter>("Mode", "mode", 0u, std::vector<std::string>{"a", "b", "c"});
        items.parameters->addParameter<BooleanParameter>("On", "on", false);
        items.observables->addObservable<IntegerObservable>("Count", "count", 0, 0, 1000, ParameterUnit(""));
        items.observables->addObservable<ArrayObservable>("Keys", "keys");
        items.signals->addParameterControlSignal<ParameterControlSignal<FloatParameter>>("Float", "f");
        items.signals->addParameterControlSignal<ParameterControlSignal<IntegerParameter>>("Int", "i");
        items.signals->addParameterControlSignal<ParameterControlSignal<EnumParameter>>("Enum", "e");
        items.signals->addParameterControlSignal<ParameterControlSignal<BooleanParameter>>("Bool", "b");
        items.outputs.emplace_back(ModulePinType::Midi, "MIDI Output 2", "MO2");
        return items;
    }
};

/// Lua: log(...) appends its values to the global `trace` ("f" marks a
/// float), then "|".
inline constexpr char const* kLog = R"lua(trace = ''
function log(...)
  local t = table.pack(...)
  for i = 1, t.n do
    local v = t[i]
    local text = type(v) == 'string' and v or tostring(v)
    trace = trace .. text .. (math.type(v) == 'float' and 'f' or '') .. ' '
  end
  trace = trace .. '|'
end
)lua";

/// A script processor over `items`; a base of ScriptRun, so that the
/// processor is made before the block buffers sized after its pins.
struct ScriptProcessorOwner {
    ScriptProcessorOwner(std::string const& script, unsigned char api, Items items, bool tolerate,
                         std::string const& environment)
        : items(std::move(items)),
          processor(std::make_unique<ScriptProcessor>(
              script, api,
              ScriptEngine::EnvironmentVariables(
                  std::make_unique<boost::json::object>(boost::json::parse(environment).as_object())),
              this->items.parameters, this->items.observables, this->items.signals, this->items.outputs,
              ProcessingSettings{48000.0f, 256}, module(), tolerate))
    {
    }

    static Module const* module() { return reinterpret_cast<Module const*>(&moduleTag); }

    static inline int moduleTag = 0;
    Items items;
    std::unique_ptr<ScriptProcessor> processor;
};

/// A script processor and the buffers of its blocks. The MIDI input stays as
/// the processor leaves it, so that a suite sees what the script consumed.
struct ScriptRun : ScriptProcessorOwner, BlockFixture {
    ScriptRun(std::string const& script, unsigned char api, Items items = {}, bool tolerate = true,
              std::string const& environment = "{}")
        : ScriptProcessorOwner(script, api, std::move(items), tolerate, environment), BlockFixture(*processor, 256)
    {
        keepMidiInputs = true;
    }

    /// One block under the allocation trap; outputs are emptied first.
    void run(std::uint64_t frames = 128)
    {
        std::size_t const before = notifications.size();
        // Only a failing script may allocate (its error object).
        runWithoutAllocation(*this, *processor, frames, [&] {
            bool failed = false;
            std::size_t index = 0;
            for (auto const& n : notifications) {
                failed = failed || (index++ >= before && boost::variant2::holds_alternative<LuaScriptError>(n));
            }
            return failed;
        });
    }

    /// The script errors among the notifications.
    std::vector<LuaScriptError> takeErrors()
    {
        std::vector<LuaScriptError> errors;
        for (auto const& n : takeNotifications()) {
            if (auto const* e = boost::variant2::get_if<LuaScriptError>(&n)) {
                errors.push_back(*e);
            }
        }
        return errors;
    }
    /// The script's global `trace` (see kLog).
    std::string trace() const
    {
        auto const* host = processor->scriptHost();
        return host ? host->environment.get<std::string>("trace") : std::string();
    }
    std::vector<Event<UniversalMidiPacket>> sent(std::size_t output = 0) const
    {
        return {midiOut[output].begin(), midiOut[output].end()};
    }
};

} // namespace Vesk::Engine::Testing
