/*
 * Turns property text into checked script data in two steps, parsing first and comparing versions
 * second. Each refusal pushes its error record before logging and returns an empty optional, so a
 * caller needs only to test the result.
 */
#include "Modules/Script/ScriptPropertyChange.h"

#include "Engine/Records.h"
#include "Logging/Logging.h"

#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace Vesk::Engine {

std::optional<ScriptEngine::ScriptProperty::ScriptPropertyData>
readScriptPropertyChange(JSONString const& text, PropertyChangeContext const& context, std::uint32_t maxVersion,
                         ScriptVersionRefusal refusal)
{
    ScriptEngine::ScriptProperty::ScriptPropertyData data;
    try {
        data = ScriptEngine::ScriptProperty::parseScriptPropertyChange(text);
    } catch (std::exception const& e) {
        // std::invalid_argument for the fixed texts; the JSON library's
        // conversion error for a version that is no whole number in 32 bits.
        if (dynamic_cast<std::invalid_argument const*>(&e) == nullptr &&
            dynamic_cast<boost::system::system_error const*>(&e) == nullptr) {
            // A bare throw passes on the original exception with its own type.
            throw;
        }
        context.pushPropertyError(TypeMismatch{"invalid script", e.what()});
        VESK_LOG_ERROR << "Script property is invalid: " << e.what();
        return std::nullopt;
    }
    // The highest version itself is accepted: with a maximum of 3, version 3 passes and 4 is
    // refused.
    if (data.version > maxVersion) {
        context.pushPropertyError(ScriptVersionError{maxVersion, data.version});
        VESK_LOG_ERROR << refusal.before << maxVersion << refusal.between << data.version;
        return std::nullopt;
    }
    return data;
}

} // namespace Vesk::Engine
