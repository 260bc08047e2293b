#pragma once

// The words through which the message thread asks a zone preview for an
// audition and the audio thread reports on it: one request word written only
// by the message thread, and a status word, the playhead and the
// registrations in use written only by the audio thread. Every word is read
// and written whole; the status word is stored last with release order and
// loaded with acquire order, so what it reports comes with the playhead and
// the registrations stored before it.

#include "Engine/ZonePreviewSampler.h"
#include "Engine/ZonePreviewTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace Vesk::SampleManagement {
class SampleMapRegistration;
}

namespace Vesk::Engine {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the preview words are lock-free 64-bit atomics");
static_assert(std::atomic<SampleManagement::SampleMapRegistration const*>::is_always_lock_free);

class ZonePreviewExchange : public ZonePreviewReadout {
public:
    /// What the message thread asks for.
    struct Request {
        std::uint16_t sequence = 0;
        std::uint16_t generation = 0;
        std::uint16_t zoneIndex = 0;
        std::uint8_t start = 0;
        ZonePreviewMode mode = ZonePreviewMode::zone;
        ZonePreviewTransition transition = ZonePreviewTransition::keep;
        ZonePreviewEndReason endReason = ZonePreviewEndReason::none;
        friend bool operator==(Request const&, Request const&) = default;
    };

    /// What the audio thread reports.
    struct Status {
        std::uint16_t sequence = 0;
        std::uint16_t generation = 0;
        std::uint16_t renderedGeneration = 0;
        std::uint8_t published = 0;
        ZonePreviewState state = ZonePreviewState::idle;
        ZonePreviewEndReason endReason = ZonePreviewEndReason::none;
        friend bool operator==(Status const&, Status const&) = default;
    };

    using Registrations = std::array<SampleManagement::SampleMapRegistration const*, 4>;

    [[nodiscard]] static std::uint64_t pack(Request const& request) noexcept;
    [[nodiscard]] static Request unpackRequest(std::uint64_t word) noexcept;
    [[nodiscard]] static std::uint64_t pack(Status const& status) noexcept;
    [[nodiscard]] static Status unpackStatus(std::uint64_t word) noexcept;

    // Message thread.

    /// Asks for an audition of the zone at `zoneIndex` of mapping generation
    /// `generation`; an index beyond 16 bits asks for a stop with
    /// `zoneInvalid` instead. Returns the new sequence.
    std::uint16_t start(std::uint16_t generation, std::uint64_t zoneIndex, ZonePreviewMode mode) noexcept;
    /// Asks for the audition to stop; returns the new sequence.
    std::uint16_t stop(ZonePreviewEndReason reason) noexcept;
    /// Tells a running audition about a mapping commit (the sequence stays).
    void onMappingCommitted(std::uint16_t generation, std::optional<std::uint64_t> zoneIndex,
                            ZonePreviewTransition transition, ZonePreviewEndReason reason) noexcept;

    [[nodiscard]] Request request() const noexcept;
    [[nodiscard]] Status status() const noexcept;
    [[nodiscard]] std::uint64_t playheadFrames() const noexcept;
    [[nodiscard]] Registrations registrationsInUse() const noexcept;
    [[nodiscard]] std::uint64_t midiVoiceCount() const noexcept;
    /// The status and playhead as the engine's audition coordinator reads them.
    [[nodiscard]] Progress readProgress() const noexcept override;
    [[nodiscard]] std::uint64_t readPlayhead() const noexcept override { return playheadFrames(); }

    // Audio thread.

    /// The processor's count of sounding voices, stored at the end of every block.
    void publishMidiVoiceCount(std::uint64_t count) noexcept;

protected:
    /// Stores the registrations and the playhead, then the status word.
    void publish(Registrations const& registrations, std::uint64_t playhead, Status const& status) noexcept;

private:
    void writeRequest(Request const& request) noexcept;

    std::atomic<std::uint64_t> requestWord_{0};
    std::atomic<std::uint64_t> statusWord_{0};
    std::atomic<std::uint64_t> playhead_{0};
    std::array<std::atomic<SampleManagement::SampleMapRegistration const*>, 4> registrationsInUse_{};
    std::atomic<std::uint64_t> midiVoiceCount_{0};
};

} // namespace Vesk::Engine
