/*
 * Words a byte count for refusal messages: 0 gives "0 MiB", 1048577 gives "1048577 bytes".
 */
#include "Engine/InstrumentLimits.h"

namespace Vesk::Engine {

std::string sizeText(std::size_t bytes)
{
    using InstrumentLimits::mebibyte;
    return bytes % mebibyte == 0 ? std::to_string(bytes / mebibyte) + " MiB" : std::to_string(bytes) + " bytes";
}

} // namespace Vesk::Engine
