/*
 * Tells the host what its automation slots stand for: a name, a formatter and a current value in
 * the host's normalised form. HostParameterNaming keeps the names chosen for slots in m_names;
 * rename and restore fill it, and announce lays it over the names of the mapped parameters. Both
 * ways in reject an index of hostParameterCount or more.
 */
#include "Engine/HostAutomation.h"

#include "Engine/ParameterAccess.h"
#include "Logging/Logging.h"

#include <stdexcept>

namespace Vesk::Engine {

float normalisedHostValue(BaseParameter const& parameter)
{
    float value = 0.0f;
    // Each kind has its own conversion: a float goes through its scaler, while a boolean becomes
    // 1.0 or 0.0. If no kind matches, `value` was never set, hence the throw below.
    bool const known = visitParameterKind(parameter, [&]<typename P>(P const& p) {
        if constexpr (std::same_as<P, FloatParameter>) {
            value = p.scaler.normalise(parameterStateValue(p)).value;
        } else if constexpr (std::same_as<P, BooleanParameter>) {
            value = parameterStateValue(p) ? 1.0f : 0.0f;
        } else {
            value = ParameterAccess::parameterValueForHostAutomation(&p, parameterStateValue(p));
        }
    });
    if (!known) {
        throw std::runtime_error("Invalid ParameterType value");
    }
    return value;
}

void HostParameterNaming::announce(HostAutomationInterface const& host, MappedSlots const& mapped) const
{
    HostAutomationInterface::Names names;
    HostAutomationInterface::Formatters formatters;
    for (auto const& [index, parameter] : mapped) {
        if (parameter == nullptr || index >= hostParameterCount) {
            continue;
        }
        names[index] = parameter->name;
        formatters.insert_or_assign(index, ParameterAccess::getHostParameterFormatter(parameter));
        host.changeParameter(index, normalisedHostValue(*parameter));
    }
    // Runs after the parameter names so that a chosen name wins: slot 3 mapped to "Cutoff" but
    // renamed "Filter" is announced as "Filter". Slots without a mapping get their chosen names
    // too.
    for (auto const& [index, name] : m_names) {
        if (index < hostParameterCount) {
            names[index] = name;
        }
    }
    host.updateParameterFormatters(formatters);
    host.updateParameterNames(names);
}

void HostParameterNaming::rename(HostAutomationInterface const& host, ChangeCollectionWritable& changes,
                                 std::uint16_t index, std::string const& name, BaseParameter const* mappedParameter)
{
    if (index >= hostParameterCount) {
        VESK_LOG_WARN << "Invalid host parameter index: " << index;
        return;
    }
    std::optional<std::string> newName;
    if (!name.empty()) {
        // A fallback name is stored just like a typed one. With no mapped parameter either, the
        // entry is erased and the host receives an empty optional.
        newName = name;
    } else if (mappedParameter != nullptr) {
        newName = mappedParameter->name;
    }
    if (newName) {
        m_names.insert_or_assign(index, *newName);
    } else {
        m_names.erase(index);
    }
    host.updateParameterName(index, newName);
    push(changes, HostAutomationNamingChanged{m_names});
}

void HostParameterNaming::restore(std::map<std::uint16_t, std::string> const& names)
{
    // Restoring replaces the earlier names; it doesn't merge with them.
    m_names.clear();
    for (auto const& [index, name] : names) {
        if (index >= hostParameterCount) {
            VESK_LOG_WARN << "Dropping the name of host parameter " << index << ": there are only "
                          << hostParameterCount << " host parameters";
            continue;
        }
        m_names.emplace(index, name);
    }
}

} // namespace Vesk::Engine
