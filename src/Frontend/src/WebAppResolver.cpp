/*
 * Maps a URL of the app's host to a file path, a block of embedded data, or nothing. resolveUrl()
 * decodes and checks the path, then tries the resource prefixes, the embedded script and page, and
 * last the web app folder. Below a resource prefix a missing file is absent, whereas other unknown
 * paths get the index page. The root providers are asked on each matching request, while the
 * project root is stored and guarded by a mutex.
 */
#include "Frontend/WebAppResolver.h"

#include "Frontend/BundleResources.h"
#include "Frontend/EmbeddedWebApp.h"
#include "IOAbstraction/Filesystem.h"
#include "Platform/Platform.h"
#include "Uri/Uri.h"

#include <array>
#include <cstring>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/url/parse.hpp>

namespace Vesk::Frontend
{
namespace fs = boost::filesystem;
using IOAbstraction::Filesystem::pathFromUtf8String;

namespace
{
// The resolver keeps its own copy, so the caller's bytes need not outlive the constructor.
std::unique_ptr<std::byte[]> copyBlock(std::string_view bytes)
{
    auto block = std::make_unique<std::byte[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    return block;
}

// "/" followed by the path's non-empty segments, as the page's routes count them.
std::vector<std::string_view> pathComponents(std::string_view path)
{
    // The views point into path, which must outlive them. "/a//b/" gives "/", "a", "b".
    std::vector<std::string_view> components{"/"};
    std::size_t start = 0;
    while (start < path.size())
    {
        // For the last segment find() gives npos, and min turns that into the end of the path.
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

std::string joinRest(const std::vector<std::string_view>& components)
{
    std::string rest;
    // Starts at 2 to skip "/" and the prefix segment: "/resources/a//b" gives "a/b".
    for (std::size_t i = 2; i < components.size(); ++i)
    {
        if (i > 2)
            rest += '/';
        rest += components[i];
    }
    return rest;
}

using Absent = std::optional<fs::path>;

// Anything that exists at root/rest (a file or a folder), when it stays inside root.
UrlResolutionResponse existingBelow(const std::optional<fs::path>& root, const std::string& rest,
                                    std::string_view suffix = {})
{
    if (!root || root->empty())
        return Absent();
    auto candidate = *root / pathFromUtf8String(rest);
    if (!suffix.empty())
        candidate /= pathFromUtf8String(suffix);
    // With an error code exists() does not throw; a path that cannot be examined counts as absent.
    boost::system::error_code error;
    if (!Uri::liesInside(*root, candidate) || !fs::exists(candidate, error))
        return Absent();
    return Absent(std::move(candidate));
}

// An empty string from the provider means that no such root is set.
std::optional<fs::path> provided(const RootProvider& provider)
{
    auto root = provider();
    if (root.empty())
        return std::nullopt;
    return pathFromUtf8String(root);
}
} // namespace

WebAppResolver::WebAppResolverImpl::WebAppResolverImpl(std::string host, fs::path webAppFolder,
                                                       RootProvider factoryRoot, RootProvider userRoot,
                                                       RootProvider instrumentRoot, RootProvider defaultContentRoot,
                                                       std::string_view bundle, std::string_view indexPage)
    : host_(std::move(host)), webAppFolder_(std::move(webAppFolder)), factoryRoot_(std::move(factoryRoot)),
      userRoot_(std::move(userRoot)), instrumentRoot_(std::move(instrumentRoot)),
      defaultContentRoot_(std::move(defaultContentRoot)), bundle_(copyBlock(bundle)), indexPage_(copyBlock(indexPage)),
      bundleSize_(bundle.size()), indexPageSize_(indexPage.size())
{
}

// An empty path clears the root, after which project resources are absent.
void WebAppResolver::WebAppResolverImpl::setProjectRoot(const fs::path& root)
{
    const std::lock_guard lock(projectRootMutex_);
    if (root.empty())
        projectRoot_.reset();
    else
        projectRoot_ = root;
}

std::optional<fs::path> WebAppResolver::WebAppResolverImpl::projectRoot() const
{
    // Returns a copy, so the lock is not held while the file system is searched.
    const std::lock_guard lock(projectRootMutex_);
    return projectRoot_;
}

UrlResolutionResponse WebAppResolver::WebAppResolverImpl::resolveUrl(std::string_view url) const
{
    if (host_.empty() || webAppFolder_.empty())
        return Absent();
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host() != host_)
        return Absent();

    // Keeps a plus sign in a file name: "a+b.wav" must not turn into "a b.wav".
    boost::urls::encoding_opts options;
    options.space_as_plus = false;
    const auto path = parsed->encoded_path().decode(options);
    // "%00" decodes to a zero byte, at which a system call would cut the path short.
    if (path.find('\0') != std::string::npos)
        return Absent();
    const auto components = pathComponents(path);
    // Runs on the decoded text, so "%2e%2e" is caught as ".." and "%2F" has already split a
    // segment. Such a path is refused, not normalized.
    for (const auto& component : components)
        if (component == "." || component == "..")
            return Absent();
    const auto rest = joinRest(components);
    const auto startsWith = [&](std::string_view prefix) { return std::string_view(path).starts_with(prefix); };

    // The prefixes end in a slash, so "/resources" alone does not match here and goes on to the
    // web app lookup.
    if (startsWith("/resources/") || startsWith("/project-resources/"))
        return existingBelow(projectRoot(), rest);
    if (startsWith("/factory-resources/"))
        return existingBelow(provided(factoryRoot_), rest);
    if (startsWith("/user-resources/"))
        return existingBelow(provided(userRoot_), rest);
    if (startsWith("/default-content/"))
        return existingBelow(provided(defaultContentRoot_), rest);
    if (startsWith("/instrument-thumbnail/"))
        return existingBelow(provided(instrumentRoot_), rest, "thumbnail");

    // The response points into this object's memory and is valid only as long as the resolver's
    // data lives.
    const DataResponse index{indexPage_.get(), indexPageSize_, "text/html"};
    // Whatever follows "index-" in the name, the one embedded bundle is served:
    // "/assets/index-1a2b.js" has the three components "/", "assets" and "index-1a2b.js".
    if (components.size() == 3 && startsWith("/assets/index-") && path.ends_with(".js"))
        return DataResponse{bundle_.get(), bundleSize_, "application/javascript"};
    if (path == "/index.html")
        return index;

    // A non-empty path starts with a slash, so it is added as text; appending it with /= could let
    // an absolute path replace the folder.
    auto candidate = webAppFolder_;
    candidate += pathFromUtf8String(path);
    boost::system::error_code error;
    if (Uri::liesInside(webAppFolder_, candidate) && fs::exists(candidate, error))
        return Absent(std::move(candidate));
    // Lets a page route that has no file behind it load the app.
    return index;
}

WebAppResolver::WebAppResolver(std::shared_ptr<WebAppResolverImpl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<WebAppResolver> makeWebAppResolver(std::string_view /*flavor*/, RootProvider factoryRoot,
                                                   RootProvider userRoot, RootProvider instrumentRoot)
{
    auto defaultContentRoot = [] { return IOAbstraction::Filesystem::pathAsUtf8String(Platform::getDefaultResourceDirectory()); };
    return std::make_shared<WebAppResolver>(std::make_shared<WebAppResolver::WebAppResolverImpl>(
        std::string(offlineHost), webAppFolder(bundleFolder()), std::move(factoryRoot), std::move(userRoot),
        std::move(instrumentRoot), std::move(defaultContentRoot), embeddedMainBundle(), embeddedIndexPage()));
}
} // namespace Vesk::Frontend
