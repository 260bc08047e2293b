/*
 * Passes zone preview commands and progress between threads without locks, by packing each request
 * and each status into one atomic 64-bit word. The control side calls start, stop and
 * onMappingCommitted, which rewrite the request word; the rendering side reads it with request and
 * answers through publish. A sequence number ties a status to the start or stop it answers, and a
 * generation number does the same for mapping commits. Request changes are a load followed by a
 * plain store, so those three methods must not run concurrently with each other.
 */
#include "Engine/Processors/Sampler/ZonePreviewExchange.h"

namespace Vesk::Engine {

namespace {

// The width has to stay below 64, since shifting a 64-bit one by 64 is undefined.
constexpr std::uint64_t field(std::uint64_t word, unsigned shift, unsigned bits) noexcept
{
    return (word >> shift) & ((std::uint64_t{1} << bits) - 1);
}

// Masks before shifting, so an oversized value loses its high bits instead of spilling into the
// neighbouring fields.
constexpr std::uint64_t place(std::uint64_t value, unsigned shift, unsigned bits) noexcept
{
    return (value & ((std::uint64_t{1} << bits) - 1)) << shift;
}

// Bits 16-47 (generation and zone index) and 49-51 (mode and transition),
// which a stop keeps.
constexpr std::uint64_t keptByStop = 0x000E'FFFF'FFFF'0000ULL;

// Wraps from 65535 to 0, so sequences can be compared for equality but not for age.
constexpr std::uint16_t nextSequence(std::uint16_t sequence) noexcept
{
    return static_cast<std::uint16_t>(sequence + 1U);
}

} // namespace

// The positions must match unpackRequest and keptByStop; moving a field means changing all three.
std::uint64_t ZonePreviewExchange::pack(Request const& r) noexcept
{
    return place(r.sequence, 0, 16) | place(r.generation, 16, 16) | place(r.zoneIndex, 32, 16) |
           place(r.start, 48, 1) | place(static_cast<std::uint64_t>(r.mode), 49, 1) |
           place(static_cast<std::uint64_t>(r.transition), 50, 2) |
           place(static_cast<std::uint64_t>(r.endReason), 52, 3);
}

ZonePreviewExchange::Request ZonePreviewExchange::unpackRequest(std::uint64_t word) noexcept
{
    return {static_cast<std::uint16_t>(field(word, 0, 16)),
            static_cast<std::uint16_t>(field(word, 16, 16)),
            static_cast<std::uint16_t>(field(word, 32, 16)),
            static_cast<std::uint8_t>(field(word, 48, 1)),
            static_cast<ZonePreviewMode>(field(word, 49, 1)),
            static_cast<ZonePreviewTransition>(field(word, 50, 2)),
            static_cast<ZonePreviewEndReason>(field(word, 52, 3))};
}

// From bit 32 on, the layout differs from that of a request, so the words can't be unpacked with
// each other's function.
std::uint64_t ZonePreviewExchange::pack(Status const& s) noexcept
{
    return place(s.sequence, 0, 16) | place(s.generation, 16, 16) | place(s.renderedGeneration, 32, 16) |
           place(s.published, 48, 1) | place(static_cast<std::uint64_t>(s.state), 49, 2) |
           place(static_cast<std::uint64_t>(s.endReason), 51, 3);
}

ZonePreviewExchange::Status ZonePreviewExchange::unpackStatus(std::uint64_t word) noexcept
{
    return {static_cast<std::uint16_t>(field(word, 0, 16)),
            static_cast<std::uint16_t>(field(word, 16, 16)),
            static_cast<std::uint16_t>(field(word, 32, 16)),
            static_cast<std::uint8_t>(field(word, 48, 1)),
            static_cast<ZonePreviewState>(field(word, 49, 2)),
            static_cast<ZonePreviewEndReason>(field(word, 51, 3))};
}

// Returns the new sequence, which the caller can look for in the status to see that this start was
// taken up.
std::uint16_t ZonePreviewExchange::start(std::uint16_t generation, std::uint64_t zoneIndex,
                                         ZonePreviewMode mode) noexcept
{
    auto const old = request();
    auto const sequence = nextSequence(old.sequence);
    // An index that doesn't fit in 16 bits would be cut to a different zone: 65537 would become 1.
    // Such a start is turned into a stop with reason zoneInvalid, and it still gets a new sequence
    // so that the caller can recognise the outcome.
    if (zoneIndex >= 65536) {
        auto const word = (pack(old) & keptByStop) | place(sequence, 0, 16) |
                          place(static_cast<std::uint64_t>(ZonePreviewEndReason::zoneInvalid), 52, 3);
        requestWord_.store(word, std::memory_order_release);
        return sequence;
    }
    writeRequest({sequence, generation, static_cast<std::uint16_t>(zoneIndex), 1, mode, ZonePreviewTransition::keep,
                  ZonePreviewEndReason::none});
    return sequence;
}

// Masking clears the sequence, the start bit and the old reason; the new sequence and reason are
// then put in, and the start bit stays 0.
std::uint16_t ZonePreviewExchange::stop(ZonePreviewEndReason reason) noexcept
{
    auto const old = requestWord_.load(std::memory_order_relaxed);
    auto const sequence = nextSequence(unpackRequest(old).sequence);
    requestWord_.store((old & keptByStop) | place(sequence, 0, 16) | place(static_cast<std::uint64_t>(reason), 52, 3),
                       std::memory_order_release);
    return sequence;
}

// Keeps the sequence, because a commit alters the running request rather than making a new one.
// The changed generation is what shows that there is something to apply.
void ZonePreviewExchange::onMappingCommitted(std::uint16_t generation, std::optional<std::uint64_t> zoneIndex,
                                             ZonePreviewTransition transition, ZonePreviewEndReason reason) noexcept
{
    auto r = request();
    auto const applied = status();
    // An earlier commit not yet applied: the stronger transition wins.
    if (applied.sequence == r.sequence && applied.generation != r.generation && transition < r.transition) {
        transition = r.transition;
        reason = r.endReason;
    }
    // A zone that no longer exists overrides whatever was chosen above; the old index stays in the
    // word.
    if (!zoneIndex || *zoneIndex >= 65536) {
        transition = ZonePreviewTransition::stop;
        reason = ZonePreviewEndReason::zoneInvalid;
    } else {
        r.zoneIndex = static_cast<std::uint16_t>(*zoneIndex);
    }
    r.generation = generation;
    auto const oldReason = r.endReason;
    if (r.start == 1 && transition == ZonePreviewTransition::stop)
        r.start = 0;
    // A reason already recorded for a finished preview survives a commit, unless the transition is
    // a stop. A preview that goes on playing keeps reason none.
    if (oldReason == ZonePreviewEndReason::none && r.start == 0)
        r.endReason = reason;
    else if (transition == ZonePreviewTransition::stop)
        r.endReason = reason;
    r.transition = transition;
    writeRequest(r);
}

ZonePreviewExchange::Request ZonePreviewExchange::request() const noexcept
{
    return unpackRequest(requestWord_.load(std::memory_order_acquire));
}

ZonePreviewExchange::Status ZonePreviewExchange::status() const noexcept
{
    return unpackStatus(statusWord_.load(std::memory_order_acquire));
}

// To pair the position with a status, read the status first: its acquire load makes the values
// stored before that status visible.
std::uint64_t ZonePreviewExchange::playheadFrames() const noexcept
{
    return playhead_.load(std::memory_order_relaxed);
}

ZonePreviewReadout::Progress ZonePreviewExchange::readProgress() const noexcept
{
    Status const current = status();
    return {current.sequence, current.state, current.endReason};
}

ZonePreviewExchange::Registrations ZonePreviewExchange::registrationsInUse() const noexcept
{
    Registrations result{};
    // Entries are loaded one by one, so a publish in between can leave a mix of old and new
    // counts.
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = registrationsInUse_[i].load(std::memory_order_relaxed);
    return result;
}

std::uint64_t ZonePreviewExchange::midiVoiceCount() const noexcept
{
    return midiVoiceCount_.load(std::memory_order_acquire);
}

void ZonePreviewExchange::publishMidiVoiceCount(std::uint64_t count) noexcept
{
    midiVoiceCount_.store(count, std::memory_order_release);
}

// The status word is stored last and with release order, so a reader that sees the new status also
// sees these registrations and this playhead, or later ones.
void ZonePreviewExchange::publish(Registrations const& registrations, std::uint64_t playhead,
                                  Status const& status) noexcept
{
    for (std::size_t i = 0; i < registrations.size(); ++i)
        registrationsInUse_[i].store(registrations[i], std::memory_order_relaxed);
    playhead_.store(playhead, std::memory_order_relaxed);
    statusWord_.store(pack(status), std::memory_order_release);
}

void ZonePreviewExchange::writeRequest(Request const& request) noexcept
{
    requestWord_.store(pack(request), std::memory_order_release);
}

} // namespace Vesk::Engine
