#pragma once

// Stand-ins for the framework's host buffers and for the engine: the render
// drains the rings as the engine's callbacks do and writes a known signal.

#include "Plugin/ResampleProcessor.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Vesk::Plugin::Testing {

struct HostAudio {
    HostAudio(int channels, std::size_t maxFrames) : samples(static_cast<std::size_t>(channels), std::vector<float>(maxFrames)) {}
    int getNumChannels() const { return static_cast<int>(samples.size()); }
    int getNumSamples() const { return frames; }
    float* getWritePointer(int channel) { return samples[static_cast<std::size_t>(channel)].data(); }

    std::vector<std::vector<float>> samples;
    int frames = 0;
};

struct MidiMetadata {
    std::uint8_t const* data = nullptr;
    int numBytes = 0;
    int samplePosition = 0;
};

/// A block's MIDI with its bytes kept alive; filled before the block runs.
struct HostMidi {
    explicit HostMidi(std::size_t capacity) { bytes.reserve(capacity), events.reserve(capacity); }
    void add(std::vector<std::uint8_t> message, int position)
    {
        bytes.push_back(std::move(message));
        events.push_back({bytes.back().data(), static_cast<int>(bytes.back().size()), position});
    }
    void clear() { bytes.clear(), events.clear(); }
    auto begin() const { return events.begin(); }
    auto end() const { return events.end(); }

    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<MidiMetadata> events;
};

/// Timed automation events handed over once.
struct ScriptedAutomation final : HostAutomationSource {
    struct Entry {
        std::uint16_t index;
        std::int32_t offset;
        float value;
    };
    void copyEvents(HostAutomationSink& sink) noexcept override
    {
        for (auto const& e : entries) {
            sink.onAutomationEvent(e.index, e.offset, e.value);
        }
        entries.clear();
    }
    std::vector<Entry> entries;
};

/// The engine: takes the rings' events like `EngineCore::process` and writes
/// two channels of a continuing two-tone signal; keeps what it wrote.
struct FakeEngine {
    FakeEngine(Engine::EngineBlockIo& blockIo, std::size_t maxFrames, std::size_t historyFrames)
        : io(blockIo), scratch(maxFrames)
    {
        for (auto& h : history) {
            h.reserve(historyFrames);
        }
    }
    void operator()(std::size_t frames)
    {
        lastFrames = frames;
        ++calls;
        midi.clear();
        hostParameters.clear();
        if (takeEvents) {
            io.readMidiInput(midi);
            io.readHostParameterEvents(hostParameters);
        }
        for (std::size_t k = 0; k < 2; ++k) {
            for (std::size_t i = 0; i < frames; ++i) {
                double const t = static_cast<double>(position + i) / 48000.0;
                scratch[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * (k == 0 ? 440.0 : 1234.5) * t) +
                                                0.2 * std::sin(2.0 * M_PI * (k == 0 ? 3001.0 : 97.0) * t));
            }
            io.writeAudioOutput(scratch.data(), frames, k);
            if (history[k].size() + frames <= history[k].capacity()) {
                history[k].insert(history[k].end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(frames));
            }
        }
        position += frames;
    }

    Engine::EngineBlockIo& io;
    std::vector<float> scratch;
    std::array<std::vector<float>, 2> history;
    Engine::MidiEventBuffer midi;
    Engine::HostParameterEventBuffer hostParameters;
    bool takeEvents = true;
    std::size_t position = 0;
    std::size_t lastFrames = 0;
    std::size_t calls = 0;
};

} // namespace Vesk::Plugin::Testing
