/*
 * Creates and removes a uniquely named test folder, and finds the source folder from the
 * environment or a compiled-in fallback.
 */
#include "Morvel/Testing/TemporaryDirectory.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace Morvel::Testing
{
TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "morvel-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path sourceDirectory()
{
    if (const char* dir = std::getenv("MORVEL_SOURCE_DIR"))
        return dir;
    return MORVEL_SOURCE_DIR_FALLBACK;
}
} // namespace Morvel::Testing
