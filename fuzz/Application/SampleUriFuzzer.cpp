// Arbitrary text as a sample URI (with arbitrary user and instrument ids) and
// as a version text. Every refusal must be the documented one, and every
// remapped URI must either be refused by the resource resolver or resolve
// inside the user library, below a "compressed-samples" folder.
//
// Input: user id, instrument id and URI separated by the byte 0x01.

#include "Application/SampleUris.h"
#include "Application/VersionStrings.h"
#include "Uri/Uri.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try
    {
        Vesk::Utility::parseVersionString(input);
    }
    catch (const std::invalid_argument&)
    {
    }

    const auto first = input.find('\x01');
    const auto second = first == std::string_view::npos ? first : input.find('\x01', first + 1);
    const auto userId = first == std::string_view::npos ? std::string_view("u-bob") : input.substr(0, first);
    const auto instrumentId =
        second == std::string_view::npos ? std::string_view("inst") : input.substr(first + 1, second - first - 1);
    const auto uri = second == std::string_view::npos ? input : input.substr(second + 1);

    std::string remapped;
    try
    {
        remapped = Vesk::Application::remapWavSampleUriToUserFlac(userId, uri, instrumentId);
    }
    catch (const std::invalid_argument&)
    {
        return 0;
    }
    if (remapped == uri)
        return 0;

    const boost::filesystem::path userRoot = "/library/users";
    boost::filesystem::path resolved;
    try
    {
        resolved = Vesk::Uri::resolveResourceUri(remapped, userRoot, "/library/factory", "/library/default");
    }
    catch (const std::invalid_argument&)
    {
        return 0;
    }
    // Below the root: the current user's folder, then "compressed-samples".
    const auto relative = resolved.lexically_normal().lexically_relative(userRoot);
    boost::filesystem::path expected = boost::filesystem::path(std::string(userId)) / "compressed-samples";
    auto part = relative.begin();
    for (const auto& wanted : expected.lexically_normal())
    {
        if (part == relative.end() || *part != wanted)
            std::abort();
        ++part;
    }
    if (part == relative.end())
        std::abort(); // the folder itself is no sample file
    return 0;
}
