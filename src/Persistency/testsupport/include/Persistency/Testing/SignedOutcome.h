#pragma once

// outcome() of Outcome.h that also names the two signature refusals.

#include "Persistency/SignedContent.h"

#include "Persistency/Testing/Outcome.h"

#include <Morvel/Testing/TemporaryDirectory.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace PersistencyTesting {

inline std::string signedOutcome(std::function<void()> const& call)
{
    return outcome([&] {
        try {
            call();
        } catch (Vesk::Persistency::SignedContent::UnsignedContentException const&) {
            throw std::runtime_error("<unsigned>");
        } catch (Vesk::Persistency::SignedContent::InvalidSignatureException const&) {
            throw std::runtime_error("<invalid signature>");
        }
    });
}
inline std::string const unsignedText = "runtime_error: <unsigned>";
inline std::string const invalidSignature = "runtime_error: <invalid signature>";

/// Whether Debian's interpreter has the module (the independent checks skip otherwise).
inline bool pythonHas(char const* module)
{
    auto const command = std::string("/usr/bin/python3 -c 'import ") + module + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

/// Runs a script of the persistency suites' folder with /usr/bin/python3; true when it exits with 0.
inline bool runPython(char const* script, std::string const& arguments)
{
    auto const path = Morvel::Testing::sourceDirectory() / "src/Persistency/tests" / script;
    auto const command = "/usr/bin/python3 '" + path.string() + "' " + arguments;
    return std::system(command.c_str()) == 0;
}

inline std::string readText(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(std::filesystem::path const& file, std::string_view text)
{
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace PersistencyTesting
