// Signed content files as read from disk: the bytes go to the instrument,
// module preset and patch readers, with a verification table of public keys
// installed from the committed key file (the seeds are signed with its keys,
// whose private halves were discarded). Only exceptions may come out; the
// patch reader never throws.

#include "Persistency/InstrumentContainer.h"
#include "Persistency/Keys.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/PresetContainer.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace P = Vesk::Persistency;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Readers log what they skip; the fuzzer has no use for the text.
    boost::log::core::get()->set_logging_enabled(false);
    std::ifstream in(MORVEL_FUZZ_KEYS);
    std::ostringstream text;
    text << in.rdbuf();
    P::Keys::installVerificationKeys(P::Keys::parseVerificationKeys(text.str()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try
    {
        std::istringstream in(bytes);
        P::Instrument::Reader::readContainer(in);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        std::istringstream in(bytes);
        P::ModulePreset::Reader::readPresetContainer(in);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        std::istringstream in(bytes);
        P::Patch::Reader::readPatch(in);
    }
    catch (...)
    {
        std::abort(); // every failure of a patch is an empty result
    }
    return 0;
}
