#include "Engine/Modules/Sampler/BuiltInVoiceScript.h"

#include <zlib.h>

namespace Vesk::Engine::scriptableSampler {

namespace {
/// The finished CRC-32 of the earlier script: the complement of its register
/// value 0xF5A16704 after the last byte.
constexpr unsigned long kEarlierScriptCrc = 0x0A5E98FBUL;
} // namespace

bool isEarlierBuiltInVoiceScript(std::string_view script) noexcept
{
    if (script.empty()) {
        return false;
    }
    auto const* bytes = reinterpret_cast<Bytef const*>(script.data());
    return crc32_z(crc32_z(0UL, Z_NULL, 0), bytes, script.size()) == kEarlierScriptCrc;
}

} // namespace Vesk::Engine::scriptableSampler
