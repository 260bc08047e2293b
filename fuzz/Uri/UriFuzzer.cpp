// Feeds arbitrary text to every resource-URI entry point and checks that
// nothing resolves outside its root, that only the documented exceptions
// escape, and that the encoders round-trip.
#include "IOAbstraction/Filesystem.h"
#include "Uri/Uri.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <boost/filesystem/operations.hpp>

namespace
{
namespace fs = boost::filesystem;
using UriFunctions = Vesk::Uri::Uri;

// The roots are siblings and none is a prefix of another, so a URI resolved below the wrong one
// fails startsWithRoot.
const fs::path userRoot("/content/user"), factoryRoot("/content/factory"), defaultRoot("/content/default");

// Aborts, so a broken property ends the run as a crash; an exception could be swallowed by the
// catch blocks below.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool startsWithRoot(const fs::path& resolved, const fs::path& root)
{
    // Compares whole components: "/content/user2/a" is refused for "/content/user" because "user2"
    // differs from "user", where a text prefix test would accept it.
    auto part = resolved.begin();
    for (const auto& rootPart : root)
    {
        if (part == resolved.end() || *part != rootPart)
            return false;
        ++part;
    }
    for (; part != resolved.end(); ++part)
        if (*part == "..")
            return false;
    return true;
}

bool hasDotSegment(std::string_view text)
{
    std::size_t start = 0;
    // The bound includes size(), so an empty last segment is visited too. For "a/.." the segments
    // are "a" at 0 and ".." at 2; then start becomes 5 and the loop ends.
    while (start <= text.size())
    {
        const auto end = std::min(text.find('/', start), text.size());
        const auto segment = text.substr(start, end - start);
        if (segment == "." || segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    try
    {
        const auto resolved = Vesk::Uri::resolveResourceUri(text, userRoot, factoryRoot, defaultRoot);
        // Any text that is neither a user nor a factory URI has to land below the default root.
        const auto& root = UriFunctions::isUser(text) ? userRoot : UriFunctions::isFactory(text) ? factoryRoot : defaultRoot;
        require(startsWithRoot(resolved.lexically_normal(), root));
        require(resolved.native().find('\0') == std::string::npos);
    }
    catch (const std::invalid_argument&)
    {
    }

    (void)UriFunctions::isRelative(text);
    (void)UriFunctions::hostComponent(text);
    (void)UriFunctions::pathComponent(text);
    try
    {
        require(UriFunctions::toFilepath(text).native().find('\0') == std::string::npos);
    }
    catch (const std::invalid_argument&)
    {
    }

    if (text.find('\0') == std::string_view::npos)
    {
        const auto p = Vesk::IOAbstraction::Filesystem::pathFromUtf8String(text);
        // The expected path is joined without normalising, so "../x" would give
        // "/content/factory/../x"; such texts are left out.
        if (!hasDotSegment(text))
            require(Vesk::Uri::resolveResourceUri(UriFunctions::toFactoryUri(p), userRoot, factoryRoot,
                                                  defaultRoot) == factoryRoot / p);
        boost::system::error_code error;
        // These round trips stand outside any try block, so even std::invalid_argument counts as a
        // finding here.
        if (!text.empty() && !fs::is_directory(p, error))
            require(UriFunctions::toFilepath(UriFunctions::toUri(p)) == p);
    }
    return 0;
}
