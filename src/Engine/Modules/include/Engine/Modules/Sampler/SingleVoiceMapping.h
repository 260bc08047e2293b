#pragma once

#include "DSP/Sampler/LoopRange.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vesk::Engine {

/// Key range of a zone and its root key, as MIDI note numbers.
class NoteRange {
public:
    constexpr NoteRange() = default;
    constexpr NoteRange(std::uint32_t lower, std::uint32_t upper, std::uint32_t root) noexcept
        : lower_(lower), upper_(upper), root_(root)
    {
    }
    [[nodiscard]] constexpr std::uint32_t lower() const noexcept { return lower_; }
    [[nodiscard]] constexpr std::uint32_t upper() const noexcept { return upper_; }
    [[nodiscard]] constexpr std::uint32_t root() const noexcept { return root_; }
    friend bool operator==(NoteRange const&, NoteRange const&) = default;

private:
    std::uint32_t lower_ = 0;
    std::uint32_t upper_ = 127;
    std::uint32_t root_ = 0;
};

/// One edge of a velocity crossfade between two zones.
struct VelocityCrossfadeEdge {
    bool active = false;
    std::uint32_t velocity = 0;
    float curve = 1.0F;
    friend bool operator==(VelocityCrossfadeEdge const&, VelocityCrossfadeEdge const&) = default;
};

/// Velocity range of a zone with its two crossfade edges.
class VelocityRange {
public:
    constexpr VelocityRange() = default;
    constexpr VelocityRange(std::uint32_t lower, std::uint32_t upper) noexcept : lower_(lower), upper_(upper) {}
    [[nodiscard]] constexpr std::uint32_t lower() const noexcept { return lower_; }
    [[nodiscard]] constexpr std::uint32_t upper() const noexcept { return upper_; }
    friend bool operator==(VelocityRange const&, VelocityRange const&) = default;

private:
    std::uint32_t lower_ = 1;

public:
    VelocityCrossfadeEdge lowerCrossfade;

private:
    std::uint32_t upper_ = 127;

public:
    VelocityCrossfadeEdge upperCrossfade;
};

/// One zone of a sample mapping: a plain copyable value (two strings and
/// fixed-size data).
struct SingleVoiceMapping {
    std::string sample;
    std::string id;
    std::size_t index = 0;
    NoteRange noteRange;
    VelocityRange velocityRange;
    float pitchCents = 0.0F;
    float pan = 0.0F;
    float gain = 1.0F;
    std::uint64_t playStart = 0;
    /// Last frame played (inclusive).
    std::uint64_t playEnd = 0;
    DSP::LoopRange loop;
    /// Amplitude factor per note-on velocity; filled by the processor.
    std::array<float, 128> velocityGain{};

    /// A copy with the play range [start, end]; std::invalid_argument when
    /// end is below start.
    [[nodiscard]] SingleVoiceMapping withPlayRange(std::uint64_t start, std::uint64_t end) const;
};

/// One element of "velocitycrossfades".
struct VelocityCrossfadeZonePair {
    std::string lower;
    std::string upper;
    struct Attributes {
        float curve = 1.0F;
        bool active = false;
    } attributes;
};

} // namespace Vesk::Engine
