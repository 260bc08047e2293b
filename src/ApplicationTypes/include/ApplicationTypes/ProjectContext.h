#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Vesk::Application {

namespace ProjectContext_detail {
// Defined outside the context class so that they are complete (and default
// constructible) wherever the class is.
struct Patch {
    std::string name;
    std::string id;
    std::string creatorUid;
    std::string creatorNickname;
    bool isFactory = false;
    friend bool operator==(Patch const&, Patch const&) = default;
};

struct LoadedInstrumentContext {
    std::optional<boost::filesystem::path> root;
    std::optional<std::string> name;
    std::optional<std::string> id;
    boost::json::object performanceUI;
    std::optional<std::string> creatorNickname;
    std::optional<std::string> creatorUid;
    bool isFactory = false;
    std::optional<Patch> patch;

    /// A copy whose current patch is `patch`.
    LoadedInstrumentContext withPatch(Patch patch) const;
    /// A copy with the given name and performance UI.
    LoadedInstrumentContext withNameAndPerformanceUi(std::string name, boost::json::object performanceUI) const;

    friend bool operator==(LoadedInstrumentContext const&, LoadedInstrumentContext const&) = default;
};

struct InvalidStateData {
    std::vector<std::uint8_t> bytes; ///< the host chunk exactly as delivered
    std::optional<std::string> minimumRequiredAppVersion;
    friend bool operator==(InvalidStateData const&, InvalidStateData const&) = default;
};

} // namespace ProjectContext_detail

/// What the plug-in instance currently holds: a loaded instrument (possibly
/// never saved) or the bytes of a host state chunk that was refused.
class ProjectContext {
public:
    using Patch = ProjectContext_detail::Patch;
    using LoadedInstrumentContext = ProjectContext_detail::LoadedInstrumentContext;
    using InvalidStateData = ProjectContext_detail::InvalidStateData;

    /// An empty loaded instrument.
    ProjectContext() = default;
    ProjectContext(LoadedInstrumentContext instrument) : m_state(std::move(instrument)) {}
    ProjectContext(InvalidStateData data) : m_state(std::move(data)) {}

    bool holdsInstrument() const noexcept { return std::holds_alternative<LoadedInstrumentContext>(m_state); }

    /// The loaded instrument; std::bad_variant_access when holding invalid data.
    LoadedInstrumentContext& asInstrument() { return std::get<LoadedInstrumentContext>(m_state); }
    LoadedInstrumentContext const& asInstrument() const { return std::get<LoadedInstrumentContext>(m_state); }

    /// The refused chunk; std::bad_variant_access when holding an instrument.
    InvalidStateData const& asInvalidStateData() const { return std::get<InvalidStateData>(m_state); }

    std::variant<LoadedInstrumentContext, InvalidStateData> const& state() const noexcept { return m_state; }

    friend bool operator==(ProjectContext const&, ProjectContext const&) = default;

private:
    std::variant<LoadedInstrumentContext, InvalidStateData> m_state;
};

} // namespace Vesk::Application
