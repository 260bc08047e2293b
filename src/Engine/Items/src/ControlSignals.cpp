/*
 * Stores a control signal's type, name and id, moving both strings.
 */
#include "Engine/ControlSignals.h"

namespace Vesk::Engine {

ControlSignal::ControlSignal(ParameterType t, std::string n, std::string i)
    : type(t)
    , name(std::move(n))
    , id(std::move(i))
{
}

} // namespace Vesk::Engine
