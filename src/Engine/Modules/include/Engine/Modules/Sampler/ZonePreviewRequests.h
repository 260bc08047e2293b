#pragma once

// The message-thread rules of a multi-sampler's zone auditions: how a
// running audition follows a committed mapping, and which replaced sample
// registrations its voices may still read. Pure functions of the module's
// state and the words its preview publishes.

#include "Engine/Modules/Sampler/SingleVoiceMapping.h"
#include "Engine/Processors/Sampler/ZonePreviewExchange.h"
#include "Engine/ZonePreviewTypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vesk::SampleManagement {
class SampleMapRegistration;
}

namespace Vesk::Engine::scriptableSampler {

/// The zone being auditioned, as last started.
struct ActivePreview {
    std::string zoneId;
    ZonePreviewMode mode = ZonePreviewMode::zone;
    friend bool operator==(ActivePreview const&, ActivePreview const&) = default;
};

/// What a committed mapping tells a running audition.
struct PreviewCommit {
    std::optional<std::uint64_t> zoneIndex; ///< none: the audio side stops with `zoneInvalid`
    ZonePreviewTransition transition = ZonePreviewTransition::keep;
    ZonePreviewEndReason reason = ZonePreviewEndReason::none;
    bool keepsActive = true; ///< false: the module forgets its active audition
    friend bool operator==(PreviewCommit const&, PreviewCommit const&) = default;
};

/// The transition for `active` from `previous` to `zones`, zones matched by
/// id (first match); the rows are tried in order:
/// no audition: keep; zone gone: none, keep, forgotten; zone new: keep;
/// loop mode: a zone no longer looping stops (`zoneInvalid`), a changed
/// sample or loop (or one that did not loop before) restarts;
/// zone mode: a changed play start restarts, a changed sample, play end or
/// loop resumes at the playhead; otherwise keep. A NaN curve factor always
/// differs.
PreviewCommit previewCommitFor(std::optional<ActivePreview> const& active,
                               std::vector<SingleVoiceMapping> const& previous,
                               std::vector<SingleVoiceMapping> const& zones);

using RegistrationList = std::vector<std::shared_ptr<SampleManagement::SampleMapRegistration>>;

/// The registrations to keep alive after a commit replaced `previous`
/// (rendered until then as generation `previousGeneration`) by `current`:
/// none once the audio side has applied a stop and no voice or resume reads
/// any; otherwise `previous`, then the entries of `kept` (only those in use
/// once the audio side has reported from `previousGeneration`), never null,
/// never `current`, each once.
RegistrationList previewKeepAlive(ZonePreviewExchange const& preview,
                                  std::shared_ptr<SampleManagement::SampleMapRegistration> const& previous,
                                  std::uint16_t previousGeneration,
                                  SampleManagement::SampleMapRegistration const* current,
                                  RegistrationList const& kept);

} // namespace Vesk::Engine::scriptableSampler
