#pragma once

// The plug-in's 512 automatable host parameters: the host side the plug-in
// shell implements, and the user-given slot names with what the host is told
// about every mapped slot.

#include "Engine/HostAutomationMapping.h"
#include "Engine/MappingKey.h"
#include "Engine/Parameters.h"
#include "Engine/Records.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Vesk::Engine {

/// Host parameters the plug-in exposes: indexes 0 to 511.
inline constexpr std::uint16_t hostParameterCount = 512;

/// The host side of automation, implemented by the plug-in shell. Every call
/// comes from the message thread. Not deleted through this base: its owner
/// destroys it through the shared pointer made for the concrete type.
class HostAutomationInterface {
public:
    using Formatter = std::function<std::string(float)>;
    using Formatters = std::map<std::uint16_t, Formatter>;
    using Names = std::array<std::optional<std::string>, hostParameterCount>;

    /// The value-to-text conversion of every mapped slot.
    virtual void updateParameterFormatters(Formatters const& formatters) const = 0;
    /// The names of all slots; an empty entry means no name.
    virtual void updateParameterNames(Names const& names) const = 0;
    virtual void updateParameterName(std::uint16_t index, std::optional<std::string> const& name) const = 0;
    virtual void beginChangeGesture(std::uint16_t index) const = 0;
    virtual void endChangeGesture(std::uint16_t index) const = 0;
    /// Sets the slot's normalised value and tells the host.
    virtual void changeParameter(std::uint16_t index, float value) const = 0;

protected:
    ~HostAutomationInterface() = default;
};

/// A host that takes no notice of automation: for an engine run without a
/// plug-in around it (tools, benchmarks, fuzzers and suites).
class SilentHostAutomation final : public HostAutomationInterface {
public:
    void updateParameterFormatters(Formatters const&) const override {}
    void updateParameterNames(Names const&) const override {}
    void updateParameterName(std::uint16_t, std::optional<std::string> const&) const override {}
    void beginChangeGesture(std::uint16_t) const override {}
    void endChangeGesture(std::uint16_t) const override {}
    void changeParameter(std::uint16_t, float) const override {}
};

/// The normalised (0..1) value the host is given for a parameter's current
/// value. Throws std::runtime_error "Invalid ParameterType value" for an
/// unknown kind.
float normalisedHostValue(BaseParameter const& parameter);

/// The user's names of host slots and the announcement of names, formatters
/// and values to the host. Message thread only.
class HostParameterNaming {
public:
    using Names = std::map<std::uint16_t, std::string>;
    /// The mapped slots in ascending index, each with the parameter its key
    /// names (null when the key names none).
    using MappedSlots = std::map<std::uint16_t, BaseParameter const*>;

    Names const& names() const noexcept { return m_names; }

    /// Tells the host the name, formatter and current value of every mapped
    /// slot (slots whose key names no parameter are skipped), with the user's
    /// names in place of the parameters' own. Throws std::runtime_error
    /// "Parameter has unknown type" for a parameter of an unknown kind.
    void announce(HostAutomationInterface const& host, MappedSlots const& mapped) const;

    /// Renames one slot: a non-empty name is stored; an empty one resets the
    /// slot to its mapped parameter's name, or erases it when the slot is
    /// unmapped. Tells the host and pushes `HostAutomationNamingChanged`. An
    /// index of 512 or more is logged at WARN and ignored.
    void rename(HostAutomationInterface const& host, ChangeCollectionWritable& changes, std::uint16_t index,
                std::string const& name, BaseParameter const* mappedParameter);

    /// Replaces every name by `names`; names for an index of 512 or more have
    /// no slot and are dropped with a WARN.
    void restore(std::map<std::uint16_t, std::string> const& names);

    void clear() noexcept { m_names.clear(); }

private:
    Names m_names;
};

} // namespace Vesk::Engine
