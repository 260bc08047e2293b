// Feeds an arbitrary URL (and, after the first newline, a Range header value)
// to the app scheme's resolver and responder over a small tree, and checks that
// every file answer lies inside its root, that nothing outside is ever served,
// and that each response is one of the four shapes with consistent headers.
#include "Frontend/SchemeResponder.h"
#include "Frontend/WebAppResolver.h"
#include "Uri/Uri.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/filesystem/operations.hpp>

namespace
{
namespace fs = boost::filesystem;
using namespace Vesk::Frontend;

// Builds a small directory tree with one marker file outside the served roots, then puts each
// input through the resolver and the responder. Resolved paths are checked against the roots, and
// the response body is collected to compare it with its status and headers. The tree is shared by
// all inputs of a process. A failed condition aborts, in builds without assertions too.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Tree
{
    Tree() : top(fs::temp_directory_path() / fs::unique_path("frontend-fuzz-%%%%-%%%%"))
    {
        // Every root gets at least one file, and the contents start with "inside", so the marker
        // word written below can't come from a legitimate answer.
        for (const auto* file : {"webapp/veskd/app.css", "webapp/veskd/assets/index-a.css", "project/img/a.png",
                                 "factory/a/b.wav", "user/x.txt", "default/d.json", "instruments/i/thumbnail"})
        {
            fs::create_directories((top / file).parent_path());
            std::ofstream((top / file).string()) << "inside " << file;
        }
        std::ofstream((top / "secret.txt").string()) << "SECRET";
        impl = std::make_shared<WebAppResolver::WebAppResolverImpl>(
            std::string(offlineHost), top / "webapp/veskd", root("factory"), root("user"), root("instruments"),
            root("default"), "BUNDLE", "INDEX");
        impl->setProjectRoot(top / "project");
    }
    ~Tree()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        boost::system::error_code error;
        fs::remove_all(top, error);
    }

    RootProvider root(const char* name) const
    {
        // The path is captured by value, so the provider doesn't depend on the tree's members
        // later.
        return [path = (top / name).string()] { return path; };
    }

    bool insideARoot(const fs::path& p) const
    {
        // Must list the same directories that the constructor hands to the resolver; a root added
        // only there would make valid answers abort.
        for (const auto* name : {"webapp/veskd", "project", "factory", "user", "default", "instruments"})
            if (Vesk::Uri::liesInside(top / name, p))
                return true;
        return false;
    }

    fs::path top;
    std::shared_ptr<WebAppResolver::WebAppResolverImpl> impl;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Tree tree;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const auto url = input.substr(0, newline);
    // A newline at the very end gives an empty but present range, which differs from no range at
    // all.
    const auto range = newline == std::string_view::npos ? std::optional<std::string_view>()
                                                         : std::optional(input.substr(newline + 1));

    for (const auto& answer : {tree.impl->resolveUrl(url), tree.impl->resolveUrlToOpen(url)})
        if (const auto* file = std::get_if<std::optional<fs::path>>(&answer))
            if (*file)
                require(tree.insideARoot(**file));

    const auto response = respondToSchemeRequest(*tree.impl, url, range);
    std::string body;
    // The count returned by the writer must match the announced size, while the pieces are
    // gathered for the checks below.
    require(response.writeBody([&](std::string_view piece) {
        body += piece;
        return true;
    }) == response.bodySize());
    require(body.find("SECRET") == std::string::npos);
    switch (response.status)
    {
    case 404:
        require(response.headers.empty() && body.empty());
        break;
    case 416:
        require(body.empty() && response.header("Content-Range").has_value());
        break;
    case 200:
    case 206:
        require(response.header("Content-Length") == std::to_string(body.size()));
        require(response.header("Content-Type").has_value());
        // With a range the answer may be 206, 416 or 404 but never 200; without one, 206 is
        // refused.
        require((response.status == 206) == range.has_value());
        break;
    default:
        require(false);
    }
    return 0;
}
