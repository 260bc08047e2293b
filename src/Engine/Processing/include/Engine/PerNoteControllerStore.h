#pragma once

// MIDI 2.0 per-note controllers and per-note pitch bend, kept per channel and
// note until the note event that consumes them. Fixed capacity, reserved when
// made: the audio thread never allocates here.

#include "Engine/Midi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Vesk::Engine {
class Module;
class RealtimeNotificationQueue;
} // namespace Vesk::Engine

namespace Vesk::Engine::MIDI::perNote {

class PerNoteControllerStore {
public:
    static constexpr std::size_t maxControllersPerNote = 16;

    struct Values {
        std::array<std::uint8_t, maxControllersPerNote> index{};
        std::array<float, maxControllersPerNote> value{};
        std::uint8_t count = 0;
        bool hasPitchBend = false;
        float pitchBend = 0.0F;
    };

    struct Entry {
        std::uint16_t key = 0;
        bool used = false;
        Values values;
    };

    /// The record of a note without data.
    static Values const s_empty;

    explicit PerNoteControllerStore(std::size_t maxEntries);

    /// The values of the used entry for `key`, claiming a free entry when
    /// there is none; null when the store is full.
    Values* findOrCreate(std::uint16_t key) noexcept;
    /// The values of the used entry for `key`, or `s_empty`.
    [[nodiscard]] Values const& find(std::uint16_t key) const noexcept;
    void clear(std::uint16_t key) noexcept;
    void clearAll() noexcept;

    [[nodiscard]] std::size_t maxEntries() const noexcept { return m_maxEntries; }

private:
    std::vector<Entry> m_entries;
    std::size_t m_maxEntries;
};

/// The key of a note: channel × 128 + note.
constexpr std::uint16_t noteKey(std::uint32_t channel, std::uint32_t note) noexcept
{
    return static_cast<std::uint16_t>(((channel & 0xFu) << 7) | (note & 0x7Fu));
}

/// A read-only view of one note's values, valid while the store keeps them.
class PerNoteControllers {
public:
    PerNoteControllers() noexcept = default;
    explicit PerNoteControllers(PerNoteControllerStore::Values const& values) noexcept : m_values(&values) {}

    /// Only the low 8 bits of `index` count.
    [[nodiscard]] bool has(std::int64_t index) const noexcept;
    /// The value of controller `index` (0 to 1), 0 when none arrived.
    [[nodiscard]] double value(std::int64_t index) const noexcept;
    /// The per-note pitch bend (−1 to 1), 0 when none arrived.
    [[nodiscard]] double pitchBend() const noexcept;

private:
    PerNoteControllerStore::Values const* m_values = &PerNoteControllerStore::s_empty;
};

inline constexpr std::string_view kControllerOverflowMessage = "per-note controller store overflow (message dropped)";
inline constexpr std::string_view kPitchBendOverflowMessage = "per-note pitch bend store overflow (message dropped)";

/// The two stores of a sampler: the controllers its release reads, and all
/// the others with the per-note pitch bend.
class PerNoteControllerInput {
public:
    static constexpr std::size_t maxNotes = 256;

    PerNoteControllerInput() : start(maxNotes), release(maxNotes) {}

    /// Files a MIDI 2.0 Registered or Assignable Per-Note Controller or a
    /// Per-Note Pitch Bend; returns false for any other packet. A message
    /// that finds no room is dropped and reported as a LuaScriptError of
    /// `module` (line 0) into `queue` when there is one.
    bool handle(ump::UniversalMidiPacket packet, Module const* module, RealtimeNotificationQueue* queue) noexcept;

    void clearAll() noexcept
    {
        start.clearAll();
        release.clearAll();
    }

    PerNoteControllerStore start;
    PerNoteControllerStore release;
};

/// Whether the sampler files controller `index` in its release store.
bool isReleaseController(std::uint8_t index) noexcept;

} // namespace Vesk::Engine::MIDI::perNote
