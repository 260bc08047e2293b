#pragma once

// How the engine's audition coordinator reaches a module that can audition
// its zones (the multi-sampler) without linking the module kinds: a start, a
// stop, and the message-thread reads of the module's current zone preview.

#include "Engine/ZonePreviewTypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Vesk::Engine {

/// What the message thread reads of a zone preview: the words its audio side
/// publishes once per block, each read whole.
class ZonePreviewReadout {
public:
    virtual ~ZonePreviewReadout() = default;

    struct Progress {
        std::uint16_t sequence = 0; ///< of the last request the audio side applied
        ZonePreviewState state = ZonePreviewState::idle;
        ZonePreviewEndReason endReason = ZonePreviewEndReason::none;
    };

    [[nodiscard]] virtual Progress readProgress() const noexcept = 0;
    /// The audition's position in frames of the sample.
    [[nodiscard]] virtual std::uint64_t readPlayhead() const noexcept = 0;
};

/// A module that auditions its zones. Message thread only.
class ZonePreviewSampler {
public:
    virtual ~ZonePreviewSampler() = default;
    /// Asks for an audition of zone `zoneId`: the request's sequence number,
    /// or nothing when there is no such zone, a loop audition names a zone
    /// without a loop, or the module has no preview.
    virtual std::optional<std::uint16_t> startZonePreview(std::string const& zoneId, ZonePreviewMode mode) = 0;
    virtual void stopZonePreview(ZonePreviewEndReason reason) = 0;
    /// The module's current preview, shared with the processors built from
    /// it; null when it has none. A new one replaces it with new processing
    /// settings.
    [[nodiscard]] virtual std::shared_ptr<ZonePreviewReadout const> zonePreview() const = 0;
};

} // namespace Vesk::Engine
