#pragma once
// An engine core over the registry's real kinds, playing an instrument of
// MIDI input -> signal generator [-> one effect] -> audio output (or any
// chain of kinds) built by a grid change, and the measurements the chain
// suites make of its output.
//
// The chain suites are their own executable: the first engine core of a
// process installs the module creation functions for the whole process, here
// the registry's.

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
#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {

inline constexpr float sampleRate = 48000.0f;
inline constexpr std::size_t blockSize = 256;
inline constexpr std::string_view toneId = "tone";
inline constexpr std::string_view effectId = "effect";

/// Keeps every change record the core pushes (on the message thread; storage
/// reserved up front).
struct RecordedChanges final : ChangeCollectionWritable {
    RecordedChanges() { records.reserve(4096); }
    void push(ChangeRecord const& record) override { records.push_back(record); }
    std::vector<ChangeRecord> records;
};
struct Errors final : ErrorCollectionWritable {
    void push(ErrorRecord const& record) override { records.push_back(record); }
    std::vector<ErrorRecord> records;
};
/// A vertex of a grid change: instance `id` of kind `kind`.

/// An engine core over the registry's kinds that records everything the host
/// receives, one channel after the other, into buffers allocated up front.
struct Chain {
    static constexpr std::size_t recordingFrames = 20 * 48000;

    /// `resolve` is the core's resource resolver (by default the URI text as a path);
    /// `samples` the core's sample registry (by default `registry`).
    explicit Chain(std::size_t blockSize = Testing::blockSize, EngineCore::ResolveResourcePath resolve = {},
                   SampleManagement::SampleDataRegistryInterface* samples = nullptr)
        : block(blockSize),
          changes(std::make_shared<RecordedChanges>()),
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
              changes, errors, std::make_shared<SilentHostAutomation>(), EngineCore::Identity{"chain", false},
              samples != nullptr ? *samples : registry, ModuleCreator::getCreatorFunction(), ModuleCreator::getMigrationFunction(),
              resolve ? std::move(resolve)
                      : [](std::string_view uri) { return boost::filesystem::path(uri); })
    {
        for (auto& channel : recording) {
            channel.assign(recordingFrames, 0.0f);
        }
        hostMidi.reserve(16);
        core.reset(sampleRate, block);
    }

    /// One module of a chain: its instance id and kind id.
    struct Link {
        std::string_view instance;
        std::string_view kind;
    };

    /// Builds MIDI input -> signal generator -> audio output, with the effect
    /// of kind `effectKind` (instance `effectId`) between the generator and the
    /// output when one is given, and runs blocks until the new engine plays.
    void build(std::optional<std::string_view> effectKind = std::nullopt)
    {
        std::vector<Link> links{{toneId, SignalGeneratorModule::kindId}};
        if (effectKind) {
            links.push_back({effectId, *effectKind});
        }
        build(links);
    }

    /// Builds MIDI input -> links in order -> audio output (MIDI into the
    /// first link, audio from each link into the next) and runs blocks until
    /// the new engine plays.
    void build(std::vector<Link> const& links)
    {
        using Type = Commands::GridChange::Vertex::Type;
        std::string const midiIn(NullGraph::midiInputInstanceId);
        std::string const audioOut(NullGraph::audioOutputInstanceId);
        Commands::GridChange grid;
        grid.vertices.push_back(gridVertex(Type::Io, midiIn, MidiInputModule::kindId));
        for (auto const& link : links) {
            grid.vertices.push_back(gridVertex(Type::NewInstance, link.instance, link.kind));
        }
        grid.vertices.push_back(gridVertex(Type::Io, audioOut, AudioOutputModule::kindId));
        grid.edges.midi = {{midiIn, std::string(links.front().instance), "MO1", "MI1"}};
        for (std::size_t i = 0; i < links.size(); ++i) {
            std::string const to = i + 1 < links.size() ? std::string(links[i + 1].instance) : audioOut;
            grid.edges.audio.push_back({std::string(links[i].instance), to, "AO1", "AI1"});
        }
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

    /// Sets an enumeration property as the UI's property message does.
    void setProperty(std::string_view instance, std::string_view propertyId, unsigned int option)
    {
        core.onPropertyMessage(std::string(instance), std::string(propertyId), PropertyValue{option});
        ASSERT_TRUE(errors->records.empty());
    }

    /// `blocks` blocks; no allocation may happen in any of them.
    void render(int blocks)
    {
        ASSERT_TRUE(Morvel::Testing::allocationTrapInstalled());
        Morvel::Testing::NoAllocationGuard guard;
        for (int i = 0; i < blocks; ++i) {
            core.process(block, Transport::PlayheadInfo{}, false);
        }
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }

    /// A channel's last `frames` samples (the left one unless told).
    std::vector<float> last(std::size_t frames, std::size_t channel = 0) const
    {
        auto const end = recording[channel].begin() + static_cast<std::ptrdiff_t>(recorded[channel]);
        return {end - static_cast<std::ptrdiff_t>(frames), end};
    }

    std::size_t block; ///< frames per block
    SampleManagement::Testing::RecordingSampleRegistry registry;
    std::shared_ptr<RecordedChanges> changes;
    std::shared_ptr<Errors> errors;
    std::vector<Event<UniversalMidiPacket>> hostMidi;
    std::array<std::vector<float>, 2> recording;
    std::array<std::size_t, 2> recorded{};
    EngineCore core;
};

struct Spectrum {
    std::size_t peakBin = 0;
    double amplitude = 0.0;  ///< of the peak bin's sinusoid
    double restToPeak = 0.0; ///< power of every other bin over the peak's
};

/// A direct DFT of the window (bins 1 .. N/2 − 1), the peak by search.
inline Spectrum analyse(std::vector<float> const& x)
{
    auto const n = x.size();
    std::vector<std::complex<double>> twiddle(n);
    for (std::size_t i = 0; i < n; ++i) {
        twiddle[i] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    }
    std::vector<double> power(n / 2, 0.0);
    for (std::size_t k = 1; k < n / 2; ++k) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < n; ++i) {
            sum += static_cast<double>(x[i]) * twiddle[(k * i) % n];
        }
        power[k] = std::norm(sum);
    }
    Spectrum s;
    s.peakBin = static_cast<std::size_t>(std::max_element(power.begin(), power.end()) - power.begin());
    double rest = 0.0;
    for (std::size_t k = 1; k < power.size(); ++k) {
        rest += k == s.peakBin ? 0.0 : power[k];
    }
    s.restToPeak = rest / power[s.peakBin];
    s.amplitude = 2.0 * std::sqrt(power[s.peakBin]) / static_cast<double>(n);
    return s;
}

/// The frequency from the rising zero crossings, each placed by linear interpolation.
inline double crossingFrequency(std::vector<float> const& x)
{
    std::vector<double> crossings;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
        }
    }
    if (crossings.size() < 2) {
        return 0.0;
    }
    return static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front()) * sampleRate;
}

inline double decibels(double db) { return std::pow(10.0, db / 20.0); }

/// The amplitude of the sinusoid of `hz` in the window, by one direct DFT bin
/// (the window should hold whole periods).
inline double amplitudeAt(std::vector<float> const& x, double hz)
{
    std::complex<double> sum;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / sampleRate);
    }
    return 2.0 * std::abs(sum) / static_cast<double>(x.size());
}

} // namespace Vesk::Engine::Testing
