// The container payloads after their signature was verified (user content is
// untrusted even when signed): the first byte picks the stage and the
// factory-signed flag, the rest is the payload text. Stages: instrument
// payload, patch check, module preset payload, manifest reader. Only
// exceptions may come out.

#include "Persistency/InstrumentContainer.h"
#include "Persistency/JsonLoading.h"
#include "Persistency/Manifest.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/PresetContainer.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string_view>

namespace P = Vesk::Persistency;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Readers log what they skip; the fuzzer has no use for the text.
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool factorySigned = (data[0] & 0x80) != 0;
    try
    {
        switch (data[0] & 0x03)
        {
        case 0: P::Instrument::detail::readPayload(text, factorySigned); break;
        case 1: P::Patch::detail::validatePatchContainer(P::Json::loadFromString(text), factorySigned); break;
        case 2: P::ModulePreset::detail::readPayload(text, factorySigned); break;
        default:
        {
            std::istringstream in{std::string(text)};
            P::Manifest::Reader::readManifest(in);
        }
        }
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
