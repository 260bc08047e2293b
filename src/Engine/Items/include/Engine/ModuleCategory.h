#pragma once

#include <cstdint>

namespace Vesk::Engine {

/// A module kind's category; it alone decides which wires are legal.
enum class ModuleCategory : std::uint32_t {
    Instrument = 0,    ///< MIDI in, audio out
    AudioEffect = 1,   ///< audio in, audio out
    MidiEffect = 2,    ///< MIDI in, MIDI out
    AudioSourceIo = 3, ///< I/O that only produces audio; no kind declares it
    AudioOutput = 4,   ///< the instrument's audio sink
    MidiInput = 5,     ///< the instrument's event source
    EventSinkIo = 6,   ///< I/O that only consumes events; no kind declares it
};

namespace ModuleAccess {

constexpr bool hasAudioOutput(ModuleCategory c) noexcept
{
    return c == ModuleCategory::Instrument || c == ModuleCategory::AudioEffect || c == ModuleCategory::AudioSourceIo;
}

constexpr bool hasEventOutput(ModuleCategory c) noexcept
{
    return c == ModuleCategory::MidiEffect || c == ModuleCategory::MidiInput;
}

constexpr bool acceptsAudioInput(ModuleCategory c) noexcept
{
    return c == ModuleCategory::AudioEffect || c == ModuleCategory::AudioOutput;
}

constexpr bool acceptsEventInput(ModuleCategory c) noexcept
{
    return c == ModuleCategory::Instrument || c == ModuleCategory::MidiEffect || c == ModuleCategory::EventSinkIo;
}

/// Whether a wire from a module of category `source` into one of `drain` is legal.
constexpr bool modulesAreCompatible(ModuleCategory source, ModuleCategory drain) noexcept
{
    return (hasAudioOutput(source) && acceptsAudioInput(drain)) || (hasEventOutput(source) && acceptsEventInput(drain));
}

} // namespace ModuleAccess
} // namespace Vesk::Engine
