/*
 * Gathers the asset URIs that an instrument and its patches list in their manifests, and derives
 * the user URI of the compressed FLAC that belongs to a WAV. Neither function opens a sample.
 * Gathering insists on a readable container but tolerates bad patches; remapping returns a non-WAV
 * URI unchanged and throws for an unknown form.
 */
#include "Application/SampleUris.h"

#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/url/parse.hpp>

#include "Application/ProjectFilepaths.h"
#include "ContainerReading.h"
#include "Uri/Uri.h"

namespace Vesk::Application
{
namespace
{
[[noreturn]] void refuse() { throw std::invalid_argument("unknown uri format"); }

std::string compressedFolder(std::string_view instrumentId)
{
    // The id is encoded so that it stays one path segment: "my piano" gives
    // /compressed-samples/my%20piano. An empty id adds no segment.
    std::string path = "/compressed-samples";
    if (!instrumentId.empty())
        // '/' as a char: GCC 12 warns falsely (-Wrestrict, its bug 105329) where a one-character
        // string literal goes into a std::string.
        path += '/' + Uri::Uri::percentEncodeUnreserved(instrumentId);
    return path;
}
} // namespace

std::set<std::string> collectSampleUris(const boost::filesystem::path& instrumentFolder,
                                        const std::vector<std::string>& patchIds, IOInterface& io)
{
    std::set<std::string> uris;
    // Stands outside the try block below, so an unreadable container ends the call with an
    // exception.
    const auto container =
        detail::readInstrumentContainer(io, ProjectFilepaths::instrumentContainerFilepath(instrumentFolder));
    for (const auto& device : container.manifest.devices)
        uris.insert(device.assets.begin(), device.assets.end());
    for (const auto& id : patchIds)
    {
        try
        {
            // An invalid id throws here and is passed over just like an unreadable patch.
            const auto patchPath = ProjectFilepaths::patchPath(instrumentFolder, id);
            if (!io.fileExists(patchPath))
                continue;
            if (const auto patch = detail::readPatchFile(io, patchPath))
                for (const auto& device : std::get<2>(*patch).devices)
                    uris.insert(device.assets.begin(), device.assets.end());
        }
        catch (const std::exception&)
        {
            // An unreadable patch adds nothing; the others still count.
        }
    }
    return uris;
}

std::string remapWavSampleUriToUserFlac(std::string_view userId, std::string_view uri, std::string_view instrumentId)
{
    const auto parsed = boost::urls::parse_uri(uri);
    if (!parsed)
        refuse();
    std::string path;
    if (parsed->scheme() == "factory")
    {
        // Checked before the extension, so another authority is refused whatever the file type.
        if (!parsed->has_authority() || parsed->encoded_authority() != "cs")
            refuse();
        const boost::filesystem::path name = boost::filesystem::path(parsed->path()).filename();
        if (!boost::algorithm::iequals(name.extension().string(), ".wav"))
            return std::string(uri);
        path = compressedFolder(instrumentId) + "/from-factory/" +
               Uri::Uri::percentEncodeUnreserved("compressed-" + name.stem().string() + ".flac");
    }
    else if (parsed->scheme() == "user")
    {
        if (!parsed->has_authority())
            refuse();
        const std::string_view encodedPath = parsed->encoded_path();
        const auto dot = encodedPath.rfind('.');
        if (encodedPath.empty() || dot == std::string_view::npos ||
            !boost::algorithm::iequals(encodedPath.substr(dot), ".wav"))
            return std::string(uri);
        // The 4 cuts off ".wav", whose presence in any letter case was checked just above.
        path = compressedFolder(instrumentId) + "/from-user-" + std::string(parsed->encoded_authority()) +
               (encodedPath.front() == '/' ? "" : "/") + std::string(encodedPath.substr(0, encodedPath.size() - 4)) +
               ".flac";
    }
    else
    {
        refuse();
    }
    return "user://" + Uri::Uri::percentEncodeUnreserved(userId) + path;
}
} // namespace Vesk::Application
