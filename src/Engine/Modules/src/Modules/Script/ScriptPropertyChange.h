#pragma once

#include "Engine/Properties.h"
#include "ScriptEngine/ScriptProperty.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace Vesk::Engine {

/// How a module words its refusal of a script property newer than it reads:
/// `before` + its highest version + `between` + the property's version.
struct ScriptVersionRefusal {
    std::string_view before;
    std::string_view between;
};

/// The script property change `text` read and checked against the highest
/// version a module reads. A text that does not read as a script property,
/// or one of a newer version, gives nothing: the error record is pushed
/// through `context` and the reason logged at ERROR. Any other exception of
/// the reader leaves to the caller.
std::optional<ScriptEngine::ScriptProperty::ScriptPropertyData>
readScriptPropertyChange(JSONString const& text, PropertyChangeContext const& context, std::uint32_t maxVersion,
                         ScriptVersionRefusal refusal);

} // namespace Vesk::Engine
