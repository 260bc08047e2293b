#pragma once

#include <cstdint>

namespace Vesk::Engine {

struct ProcessingSettings {
    float sampleRate = 48000.0f;
    std::uint64_t blockSize = 128; ///< the most frames one block may hold
    friend bool operator==(ProcessingSettings const&, ProcessingSettings const&) = default;
};

namespace Transport {

/// The host's transport state for one block; the defaults stand for a host
/// that offers no position (or leaves an item out).
struct PlayheadInfo {
    struct TimeSignature {
        std::int32_t numerator = 4;
        std::int32_t denominator = 4;
    };
    struct LoopPoints {
        double ppqStart = 0.0;
        double ppqEnd = 0.0;
    };

    double timeInSeconds = 0.0;
    double bpm = 120.0;
    TimeSignature timeSignature;
    LoopPoints loopPoints;
    std::int64_t barCount = 0;
    double ppqPositionOfLastBarStart = 0.0;
    double ppqPosition = 0.0;
    double editOriginTime = 0.0;
    std::uint64_t hostTimeNs = 0;
    bool isPlaying = false;
    bool isRecording = false;
    bool isLooping = false;
    double beatsPerSecond = 2.0; ///< bpm / 60 whenever the host offers a position
};

} // namespace Transport
} // namespace Vesk::Engine
