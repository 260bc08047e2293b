#pragma once

// The 512 host parameters as the host sees them, without the plug-in
// framework: identifiers, groups, names and value texts, and the behaviour of
// the engine's host-automation calls on them. The framework's parameter class
// derives from `HostParameterSlot`.
//
// Threads: names and formatters change on the message thread; hosts read
// names and value texts on any thread. Each slot keeps them in an immutable
// snapshot that readers copy under a short lock, which the audio thread never
// takes.

#include "Engine/HostAutomation.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace Vesk::Plugin {

/// The hosts whose parameter names differ (detected by the framework).
enum class HostKind { Generic, Reaper, Logic };

/// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
/// UTF-8 character boundary.
std::string_view cutAtCharacterBoundary(std::string_view text, std::size_t maxBytes) noexcept;

/// The parameter's ID: its index in decimal ("0" to "511"), version hint 1.
std::string hostParameterId(std::uint16_t index);
inline constexpr int hostParameterVersionHint = 1;

/// The parameter tree: the root group holds slots [first, end) and then the
/// subgroup, which holds the rest.
struct HostParameterGroup {
    std::string_view id;
    std::string_view name;
    std::string_view separator;
    std::uint16_t first;
    std::uint16_t end;
};
inline constexpr std::array<HostParameterGroup, 2> hostParameterGroups{{
    {"hostParameters", "hostParameterGroup", "-", 0, 8},
    {"extraParameters", "Extra Parameters", "-", 8, Engine::hostParameterCount},
}};

/// One host parameter slot: its index, its name and its value text.
class HostParameterSlot {
public:
    using Formatter = Engine::HostAutomationInterface::Formatter;

    HostParameterSlot(std::uint16_t index, HostKind host);
    virtual ~HostParameterSlot() = default;
    HostParameterSlot(HostParameterSlot const&) = delete;
    HostParameterSlot& operator=(HostParameterSlot const&) = delete;

    std::uint16_t index() const noexcept { return m_index; }

    /// "<index> - <name>" ("%03d - %s" in Logic); without a name "Unassigned"
    /// ("Parameter" in Reaper).
    static std::string prefixName(std::size_t index, std::optional<std::string> const& name, HostKind host);

    /// Message thread.
    void setName(std::optional<std::string> const& name);
    /// Message thread; an empty function removes the formatter.
    void setFormatter(Formatter formatter);

    /// Any thread: the name cut to at most `maximumLength` bytes (0 for a
    /// negative length), never inside a character.
    std::string name(int maximumLength) const;
    /// Any thread: the formatter's text, or the value with six decimals; cut
    /// like the name when `maximumLength` is greater than 0.
    std::string valueText(float value, int maximumLength) const;

private:
    struct Texts {
        std::string name;
        std::shared_ptr<Formatter const> formatter;
    };
    std::shared_ptr<Texts const> texts() const;
    void replace(std::shared_ptr<Texts const> texts);

    std::uint16_t const m_index;
    HostKind const m_host;
    mutable std::mutex m_lock;
    std::shared_ptr<Texts const> m_texts;
};

/// The index of a host parameter; a parameter of another kind throws
/// std::bad_cast. Never on the audio thread.
template <typename Parameter>
    requires std::is_polymorphic_v<Parameter>
std::uint16_t getHostParameterIndex(Parameter const& parameter)
{
    return dynamic_cast<HostParameterSlot const&>(parameter).index();
}

/// The engine's host-automation calls applied to the 512 slots. The slots
/// belong to the framework's parameter tree; the framework's side (telling
/// the host, gestures, values) comes in as functions. Indexes of 512 or more
/// change nothing and tell the host nothing. Message thread.
class HostParameterTable final : public Engine::HostAutomationInterface {
public:
    struct HostCalls {
        std::function<void()> parameterInfoChanged;
        std::function<void(std::uint16_t)> beginChangeGesture;
        std::function<void(std::uint16_t)> endChangeGesture;
        std::function<void(std::uint16_t, float)> setValueNotifyingHost;
    };
    using Slots = std::array<HostParameterSlot*, Engine::hostParameterCount>;

    /// Every slot pointer must be set, slot k with index k.
    HostParameterTable(Slots slots, HostCalls calls);

    void updateParameterFormatters(Formatters const& formatters) const override;
    void updateParameterNames(Names const& names) const override;
    void updateParameterName(std::uint16_t index, std::optional<std::string> const& name) const override;
    void beginChangeGesture(std::uint16_t index) const override;
    void endChangeGesture(std::uint16_t index) const override;
    void changeParameter(std::uint16_t index, float value) const override;

private:
    void tellHost() const;

    Slots m_slots;
    HostCalls m_calls;
};

} // namespace Vesk::Plugin
