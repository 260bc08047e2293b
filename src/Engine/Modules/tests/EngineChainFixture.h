#pragma once

// An engine core over the registry's real kinds, for the suites of the
// engine-chain executable: MIDI input -> signal generator -> (effects) ->
// audio output, built by a grid change and rendered block by block, with
// what the host receives recorded and the change records kept.

#include "Engine/EngineCore.h"
#include "Engine/Midi.h"
#include "Engine/ModuleCreator.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/Modules/MidiInputModule.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::Engine::Testing {

inline constexpr float sampleRate = 48000.0f;
inline constexpr std::size_t blockSize = 256;
inline constexpr std::string_view toneId = "tone";

/// Keeps every change record pushed (storage reserved up front; the core
/// pushes on the message thread).
struct Changes final : ChangeCollectionWritable {
    Changes() { records.reserve(4096); }
    void push(ChangeRecord const& record) override { records.push_back(record); }
    std::vector<ChangeRecord> records;
};
struct Errors final : ErrorCollectionWritable {
    void push(ErrorRecord const& record) override { records.push_back(record); }
    std::vector<ErrorRecord> records;
};
struct Host final : HostAutomationInterface {
    void updateParameterFormatters(Formatters const&) const override {}
    void updateParameterNames(Names const&) const override {}
    void updateParameterName(std::uint16_t, std::optional<std::string> const&) const override {}
    void beginChangeGesture(std::uint16_t) const override {}
    void endChangeGesture(std::uint16_t) const override {}
    void changeParameter(std::uint16_t, float) const override {}
};

/// An engine core over the registry's kinds that records everything the host
/// receives, one channel after the other, into buffers allocated up front.
struct Chain {
    Chain()
        : changes(std::make_shared<Changes>()),
          errors(std::make_shared<Errors>()),
          core(
              [this](MidiEventBuffer& buffer) {
                  for (auto const& e : hostMidi) {
                      buffer.push_back(e);
                  }
                  hostMidi.clear(); // keeps its storage
              },
              [](HostParameterEventBuffer&) {},
              [this](float const* samples, std::size_t count, std::size_t channel) {
                  if (channel < 2 && recorded[channel] + count <= recording[channel].size()) {
                      std::copy_n(samples, count, recording[channel].begin() + recorded[channel]);
                      recorded[channel] += count;
                  }
              },
              changes, errors, std::make_shared<Host>(), EngineCore::Identity{"chain", false},
              registry, ModuleCreator::getCreatorFunction(), ModuleCreator::getMigrationFunction(),
              [](std::string_view uri) { return boost::filesystem::path(uri); })
    {
        for (auto& channel : recording) {
            channel.assign(48 * 4800, 0.0f);
        }
        hostMidi.reserve(16);
        core.reset(sampleRate, blockSize);
    }

    /// An effect between the generator and the audio output: instance id and kind id.
    using Effect = std::pair<std::string, std::string_view>;

    /// Builds MIDI input -> signal generator -> `effects` in order -> audio
    /// output and runs blocks until the new engine plays.
    void build(std::vector<Effect> const& effects = {})
    {
        using Type = Commands::GridChange::Vertex::Type;
        auto vertex = [](Type type, std::string_view id, std::string_view kind) {
            Commands::GridChange::Vertex v;
            v.type = type;
            v.instanceID = std::string(id);
            v.moduleID = std::string(kind);
            return v;
        };
        std::string const midiIn(NullGraph::midiInputInstanceId);
        std::string const audioOut(NullGraph::audioOutputInstanceId);
        Commands::GridChange grid;
        grid.vertices = {vertex(Type::Io, midiIn, MidiInputModule::kindId),
                         vertex(Type::NewInstance, toneId, SignalGeneratorModule::kindId)};
        grid.edges.midi = {{midiIn, std::string(toneId), "MO1", "MI1"}};
        std::string previous(toneId);
        for (auto const& [id, kind] : effects) {
            grid.vertices.push_back(vertex(Type::NewInstance, id, kind));
            grid.edges.audio.push_back({previous, id, "AO1", "AI1"});
            previous = id;
        }
        grid.vertices.push_back(vertex(Type::Io, audioOut, AudioOutputModule::kindId));
        grid.edges.audio.push_back({previous, audioOut, "AO1", "AI1"});
        core.onChangeModuleGraph(grid, {});
        ASSERT_TRUE(errors->records.empty());
        for (int i = 0; i < 3; ++i) {
            render(1);
            core.onTimer();
        }
        ASSERT_EQ(recorded[0], recorded[1]);
    }

    /// Sends a float parameter's value in its own unit, normalised as the UI does.
    void set(std::string_view instance, std::string_view parameterId, float value)
    {
        auto const* module = core.getModuleInstance(instance);
        ASSERT_NE(module, nullptr);
        for (auto const& parameter : module->getParameters()) {
            if (parameter->id == parameterId) {
                auto const& p = static_cast<FloatParameter const&>(*parameter);
                core.onParameterMessage(std::string(instance), std::string(parameterId),
                                        double{p.scaler.normalise(DenormalisedValue<float>{value}).value});
                return;
            }
        }
        FAIL() << "no parameter " << parameterId;
    }

    /// `blocks` blocks; no allocation may happen in any of them.
    void render(int blocks)
    {
        ASSERT_TRUE(Morvel::Testing::allocationTrapInstalled());
        Morvel::Testing::NoAllocationGuard guard;
        for (int i = 0; i < blocks; ++i) {
            core.process(blockSize, Transport::PlayheadInfo{}, false);
        }
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }

    /// The left channel's last `frames` samples.
    std::vector<float> last(std::size_t frames) const
    {
        auto const end = recording[0].begin() + static_cast<std::ptrdiff_t>(recorded[0]);
        return {end - static_cast<std::ptrdiff_t>(frames), end};
    }

    SampleManagement::Testing::RecordingSampleRegistry registry;
    std::shared_ptr<Changes> changes;
    std::shared_ptr<Errors> errors;
    std::vector<Event<UniversalMidiPacket>> hostMidi;
    std::array<std::vector<float>, 2> recording;
    std::array<std::size_t, 2> recorded{};
    EngineCore core;
};

} // namespace Vesk::Engine::Testing
