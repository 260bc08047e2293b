/*
 * Records a pin's type, name and id from the arguments.
 */
#include "Engine/ModulePin.h"

namespace Vesk::Engine {

ModulePin::ModulePin(ModulePinType t, std::string_view n, std::string_view i)
    : type(t)
    , name(n)
    , id(i)
{
}

} // namespace Vesk::Engine
