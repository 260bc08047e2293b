/*
 * Builds the names and value texts a host shows for its parameters and passes the engine's
 * automation calls on to the slots and the host's functions. A setter combines one new half with
 * the other half of the current snapshot and swaps the result in; a reader takes a shared pointer
 * under the lock and works on it afterwards. The table checks its slots once at construction, so
 * later calls need just a range check.
 */
#include "Plugin/HostParameters.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace Vesk::Plugin {

std::string_view cutAtCharacterBoundary(std::string_view text, std::size_t maxBytes) noexcept
{
    if (text.size() <= maxBytes) {
        return text;
    }
    // The byte tested is the first one cut off, which the early return keeps inside the text.
    // Cutting "aé" (61 C3 A9) to 2 bytes finds A9 at position 2, steps back to C3 at 1 and returns
    // "a".
    std::size_t end = maxBytes;
    // Back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) {
        --end;
    }
    return text.substr(0, end);
}

std::string hostParameterId(std::uint16_t index)
{
    return std::to_string(index);
}

HostParameterSlot::HostParameterSlot(std::uint16_t index, HostKind host)
    : m_index(index), m_host(host), m_texts(std::make_shared<Texts const>(Texts{prefixName(index, {}, host), {}}))
{
}

std::string HostParameterSlot::prefixName(std::size_t index, std::optional<std::string> const& name, HostKind host)
{
    std::string const base = name.has_value() && !name->empty() ? *name
                             : host == HostKind::Reaper       ? std::string("Parameter")
                                                              : std::string("Unassigned");
    std::string number = std::to_string(index);
    // The size test also keeps the subtraction from wrapping: 7 becomes "007", 42 becomes "042"
    // and 511 stays.
    if (host == HostKind::Logic && number.size() < 3) {
        number.insert(0, 3 - number.size(), '0');
    }
    return number + " - " + base;
}

std::shared_ptr<HostParameterSlot::Texts const> HostParameterSlot::texts() const
{
    std::lock_guard lock(m_lock);
    return m_texts;
}

void HostParameterSlot::replace(std::shared_ptr<Texts const> texts)
{
    // Declared outside the inner block so that the old texts, if this was their last owner, are
    // destroyed after the lock is released.
    std::shared_ptr<Texts const> previous;
    {
        std::lock_guard lock(m_lock);
        previous = std::exchange(m_texts, std::move(texts));
    }
    // `previous` goes out of the lock: a reader may still hold it.
}

void HostParameterSlot::setName(std::optional<std::string> const& name)
{
    // Reading and replacing take the lock separately, so two setters at once could undo each
    // other's change; the message-thread rule prevents that.
    auto const current = texts();
    replace(std::make_shared<Texts const>(Texts{prefixName(m_index, name, m_host), current->formatter}));
}

void HostParameterSlot::setFormatter(Formatter formatter)
{
    auto const current = texts();
    auto shared = formatter ? std::make_shared<Formatter const>(std::move(formatter)) : nullptr;
    replace(std::make_shared<Texts const>(Texts{current->name, std::move(shared)}));
}

std::string HostParameterSlot::name(int maximumLength) const
{
    auto const current = texts();
    return std::string(cutAtCharacterBoundary(current->name, static_cast<std::size_t>(std::max(maximumLength, 0))));
}

std::string HostParameterSlot::valueText(float value, int maximumLength) const
{
    // Holding the snapshot keeps the formatter alive through the call even if setFormatter
    // replaces it meanwhile.
    auto const current = texts();
    std::string text;
    if (current->formatter) {
        text = (*current->formatter)(value);
    } else if (std::isnan(value)) {
        text = "nan";
    } else {
        // The longest finite float needs 39 digits, a sign, a point and six decimals, 47
        // characters in all; 0.5 gives "0.500000".
        char buffer[64];
        auto const result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
        text.assign(buffer, result.ec == std::errc{} ? result.ptr : buffer);
    }
    // Zero or less means no limit here, whereas name returns an empty text for it.
    if (maximumLength > 0) {
        text.resize(cutAtCharacterBoundary(text, static_cast<std::size_t>(maximumLength)).size());
    }
    return text;
}

HostParameterTable::HostParameterTable(Slots slots, HostCalls calls) : m_slots(slots), m_calls(std::move(calls))
{
    for (std::size_t k = 0; k < m_slots.size(); ++k) {
        if (m_slots[k] == nullptr || m_slots[k]->index() != k) {
            throw std::invalid_argument("Host parameter slot " + std::to_string(k) + " is missing");
        }
    }
}

void HostParameterTable::tellHost() const
{
    if (m_calls.parameterInfoChanged) {
        m_calls.parameterInfoChanged();
    }
}

void HostParameterTable::updateParameterFormatters(Formatters const& formatters) const
{
    for (std::uint16_t index = 0; index < Engine::hostParameterCount; ++index) {
        auto const found = formatters.find(index);
        // A slot absent from the map loses the formatter it had, so the map stands for the whole
        // set.
        m_slots[index]->setFormatter(found != formatters.end() ? found->second : Formatter{});
    }
    tellHost();
}

void HostParameterTable::updateParameterNames(Names const& names) const
{
    for (std::uint16_t index = 0; index < Engine::hostParameterCount; ++index) {
        m_slots[index]->setName(names[index]);
    }
    tellHost();
}

void HostParameterTable::updateParameterName(std::uint16_t index, std::optional<std::string> const& name) const
{
    if (index >= Engine::hostParameterCount) {
        return;
    }
    m_slots[index]->setName(name);
    tellHost();
}

void HostParameterTable::beginChangeGesture(std::uint16_t index) const
{
    // An unset function is skipped, because calling an empty std::function throws.
    if (index < Engine::hostParameterCount && m_calls.beginChangeGesture) {
        m_calls.beginChangeGesture(index);
    }
}

void HostParameterTable::endChangeGesture(std::uint16_t index) const
{
    if (index < Engine::hostParameterCount && m_calls.endChangeGesture) {
        m_calls.endChangeGesture(index);
    }
}

void HostParameterTable::changeParameter(std::uint16_t index, float value) const
{
    if (index < Engine::hostParameterCount && m_calls.setValueNotifyingHost) {
        m_calls.setValueNotifyingHost(index, value);
    }
}

} // namespace Vesk::Plugin
