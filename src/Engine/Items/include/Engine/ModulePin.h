#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vesk::Engine {

/// Audio or MIDI pin. `Signal` marks control-signal connections among the
/// module graph's edges and is never the type of a pin.
enum class ModulePinType : std::uint32_t {
    Audio = 0,
    Midi = 1,
    Signal = 2,
};

/// One input or output of a module; `id` ("AI1", "MO1", ...) is what wires name.
struct ModulePin {
    ModulePin(ModulePinType type, std::string_view name, std::string_view id);

    ModulePinType type;
    std::string name;
    std::string id;
};

} // namespace Vesk::Engine
