/*
 * Keeps the latest per-note controller values and pitch bend for each note, and reads them back
 * through small views. PerNoteControllerInput::handle decodes a packet, chooses the start or
 * release store, and has findOrCreate supply the note's record to write into. Readers look the
 * record up with find and wrap it in PerNoteControllers. Records stay in place when cleared and
 * are reused for other notes, so a view or pointer is good only until its record is cleared.
 */
#include "Engine/PerNoteControllerStore.h"

#include "Engine/RealtimeNotifications.h"
#include "Engine/SamplerControllers.h"

#include <algorithm>

namespace Vesk::Engine::MIDI::perNote {

PerNoteControllerStore::Values const PerNoteControllerStore::s_empty{};

PerNoteControllerStore::PerNoteControllerStore(std::size_t maxEntries) : m_maxEntries(maxEntries)
{
    // Reserving everything now means emplace_back never reallocates later, so pointers handed out
    // by findOrCreate stay valid as entries are added.
    m_entries.reserve(maxEntries);
}

PerNoteControllerStore::Values* PerNoteControllerStore::findOrCreate(std::uint16_t key) noexcept
{
    Entry* firstFree = nullptr;
    // The scan goes on past a free entry because the key may sit further along. With a free first
    // entry and the key in the second, stopping early would create a duplicate.
    for (Entry& entry : m_entries) {
        if (entry.used && entry.key == key) {
            return &entry.values;
        }
        if (!entry.used && firstFree == nullptr) {
            firstFree = &entry;
        }
    }
    if (firstFree != nullptr) {
        // The arrays keep stale contents; count hides them.
        firstFree->used = true;
        firstFree->key = key;
        firstFree->values.count = 0;
        firstFree->values.hasPitchBend = false;
        firstFree->values.pitchBend = 0.0F;
        return &firstFree->values;
    }
    // Tested against the requested limit, not the vector's capacity, which may be larger.
    if (m_entries.size() < m_maxEntries) {
        return &m_entries.emplace_back(Entry{key, true, Values{}}).values;
    }
    return nullptr;
}

PerNoteControllerStore::Values const& PerNoteControllerStore::find(std::uint16_t key) const noexcept
{
    auto const it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [key](Entry const& entry) { return entry.used && entry.key == key; });
    return it != m_entries.end() ? it->values : s_empty;
}

namespace {
// Resets the record as well as the flag, so that a view still pointing at it reads as empty until
// the entry is claimed again.
void release(PerNoteControllerStore::Entry& entry) noexcept
{
    entry.used = false;
    entry.values.count = 0;
    entry.values.hasPitchBend = false;
    entry.values.pitchBend = 0.0F;
}
} // namespace

void PerNoteControllerStore::clear(std::uint16_t key) noexcept
{
    auto const it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [key](Entry const& entry) { return entry.used && entry.key == key; });
    if (it != m_entries.end()) {
        release(*it);
    }
}

void PerNoteControllerStore::clearAll() noexcept
{
    for (Entry& entry : m_entries) {
        release(entry);
    }
}

namespace {
/// The position of `index` among the record's controllers, or `count`.
std::size_t positionOf(PerNoteControllerStore::Values const& values, std::uint8_t index) noexcept
{
    auto const first = values.index.begin();
    // Only the first count slots are searched, which keeps stale indices beyond them from
    // matching.
    return static_cast<std::size_t>(std::find(first, first + values.count, index) - first);
}
} // namespace

bool PerNoteControllers::has(std::int64_t index) const noexcept
{
    return positionOf(*m_values, static_cast<std::uint8_t>(index)) < m_values->count;
}

double PerNoteControllers::value(std::int64_t index) const noexcept
{
    std::size_t const at = positionOf(*m_values, static_cast<std::uint8_t>(index));
    return at < m_values->count ? static_cast<double>(m_values->value[at]) : 0.0;
}

double PerNoteControllers::pitchBend() const noexcept
{
    return m_values->hasPitchBend ? static_cast<double>(m_values->pitchBend) : 0.0;
}

bool isReleaseController(std::uint8_t index) noexcept
{
    constexpr std::uint8_t first = samplerControllers.front().index;
    // The range tests come first so the table lookup stays in bounds, and the lookup relies on
    // consecutive indices in the table. Index 104 reads position 4, ReleaseTime, and gives true;
    // 113 fails because 100 + 13 is not above it.
    return index >= first && index < first + samplerControllers.size() &&
           samplerControllers[index - first].releaseFamily;
}

namespace {
void reportOverflow(Module const* module, RealtimeNotificationQueue* queue, std::string_view message) noexcept
{
    if (queue == nullptr) {
        return;
    }
    LuaScriptError error;
    error.module = module;
    error.message.assign(message);
    error.line = 0;
    queue->push(error);
}

/// Step 4 of filing a controller: false when the record already holds 16 others.
bool storeController(PerNoteControllerStore::Values& values, std::uint8_t index, float value) noexcept
{
    std::size_t const at = positionOf(values, index);
    if (at == values.count) {
        // A full record refuses only new controllers; one it already holds is still updated.
        if (values.count == PerNoteControllerStore::maxControllersPerNote) {
            return false;
        }
        values.index[at] = index;
        ++values.count;
    }
    values.value[at] = value;
    return true;
}
} // namespace

bool PerNoteControllerInput::handle(ump::UniversalMidiPacket packet, Module const* module,
                                    RealtimeNotificationQueue* queue) noexcept
{
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return false;
    }
    std::uint32_t const status = ump::statusNibble(packet);
    // Channel 2, note 60 gives 2 × 128 + 60 = 316.
    std::uint16_t const key = noteKey(ump::channel(packet), ump::noteNumber(packet));
    if (status == ump::status::registeredPerNoteController || status == ump::status::assignablePerNoteController) {
        auto const index = static_cast<std::uint8_t>(ump::perNoteControllerIndex(packet));
        // Scales by 2^-32 in double, which holds all 32 bits exactly: 0x80000000 gives 0.5. The
        // largest input rounds to 1.0 as a float.
        auto const value = static_cast<float>(static_cast<double>(ump::data32(packet)) * 0x1p-32);
        PerNoteControllerStore& store = isReleaseController(index) ? release : start;
        PerNoteControllerStore::Values* values = store.findOrCreate(key);
        // Room can run out in two ways: no entry for the note, or no slot in its record.
        if (values == nullptr || !storeController(*values, index, value)) {
            reportOverflow(module, queue, kControllerOverflowMessage);
        }
        // True means the packet was of a handled kind, even if its value was dropped.
        return true;
    }
    if (status == ump::status::perNotePitchBend) {
        // Pitch bend shares the note's start record with its controllers, and so takes no
        // controller slot.
        PerNoteControllerStore::Values* values = start.findOrCreate(key);
        if (values == nullptr) {
            reportOverflow(module, queue, kPitchBendOverflowMessage);
            return true;
        }
        values->hasPitchBend = true;
        // Centres the unsigned value on 2^31: 0x80000000 gives 0, and 0 gives -1.
        values->pitchBend = static_cast<float>((static_cast<double>(ump::data32(packet)) - 0x1p31) * 0x1p-31);
        return true;
    }
    return false;
}

} // namespace Vesk::Engine::MIDI::perNote
