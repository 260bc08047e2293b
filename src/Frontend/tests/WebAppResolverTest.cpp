/*
 * Checks which file or embedded text each app-scheme URL leads to, and with which type, range and
 * status. The fixture lays out a small folder tree and a `WebAppResolver` over it; `get` sends a
 * path through `respondToSchemeRequest`, so lookup, path refusal, MIME type and range handling are
 * tested together. Root folders are given as functions and asked for at each request, while the
 * project root is set and cleared from outside, possibly on another thread. Resource prefixes
 * answer 404 for what they lack, whereas other paths may fall back to the index page.
 */
#include "Frontend/SchemeResponder.h"
#include "ResponseBody.h"
#include "Frontend/WebAppResolver.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

namespace
{
using namespace Vesk::Frontend;
namespace fs = boost::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// At namespace scope, so that this text and the bundle outlive the resolvers and responses that
// point into them.
const std::string index = "<!doctype html><title>INDEX</title>";
const std::string bundle = "window.app = {}; // BUNDLE";

void write(const std::filesystem::path& file, const std::string& bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

using Vesk::Frontend::Testing::bodyOf;

// The embedded block a response points into.
const char* blockOf(const SchemeResponse& response) { return std::get<std::string_view>(response.bodySource).data(); }

// The letters a to z over and over: byte 25 is 'z', byte 26 is 'a' again, and byte 999 is 'l' (999
// % 26 = 11). A range that starts one byte off therefore gives different text.
std::string thousandBytes()
{
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// The web-app folder, the five roots and a file beside them that no URL may reach.
class WebAppResolverTest : public testing::Test
{
protected:
    WebAppResolverTest()
    {
        // The members are built before this body runs, so the resolver already exists when the
        // folders are created. That works because folders are looked at when a request comes, not
        // when the resolver is made.
        const auto& top = tree.path();
        write(top / "webapp/veskd/app.css", "webapp css");
        write(top / "webapp/veskd/assets/index-abc.css", "webapp asset css");
        std::filesystem::create_directories(top / "webapp/veskd/folder");
        write(top / "project/img/a.png", "project png");
        write(top / "factory/a/b.wav", thousandBytes());
        write(top / "user/x.txt", "user text");
        write(top / "default/d.json", "{}");
        write(top / "instruments/inst1/thumbnail", "thumbnail");
        write(top / "secret.txt", "secret");
    }

    std::shared_ptr<WebAppResolver::WebAppResolverImpl> makeImpl(const std::string& webAppFolder) const
    {
        // Makes a function that returns a path under the tree. It copies `top` and `name`, because
        // it is called long after `makeImpl` has returned.
        const auto root = [top = tree.path().string()](std::string name) { return [=] { return top + "/" + name; }; };
        // The four root functions have the same type, so exchanging two of them would still
        // compile; the order here is factory, user, instruments, default.
        return std::make_shared<WebAppResolver::WebAppResolverImpl>(std::string(offlineHost), fs::path(webAppFolder),
                                                                    root("factory"), root("user"),
                                                                    root("instruments"), root("default"), bundle,
                                                                    index);
    }

    SchemeResponse get(std::string_view path, std::optional<std::string_view> range = {}) const
    {
        return respondToSchemeRequest(*resolver.impl(), "app://" + std::string(offlineHost) + std::string(path), range);
    }

    // Must be declared before `resolver`, whose initializer reads its path.
    Morvel::Testing::TemporaryDirectory tree;
    WebAppResolver resolver{makeImpl((tree.path() / "webapp/veskd").string())};
};

// The views do not own their text; whatever `body` refers to has to outlive the row. For a 404,
// body and type are left empty and are not looked at.
struct Row
{
    std::string_view path;
    int status;
    std::string_view body;
    std::string_view contentType;
};

void expectResponse(const SchemeResponse& response, const Row& row)
{
    SCOPED_TRACE(std::string(row.path));
    EXPECT_EQ(response.status, row.status);
    // A refusal carries nothing at all, not even a `Content-Length`, so the checks below would not
    // fit it.
    if (row.status == 404)
    {
        EXPECT_TRUE(response.headers.empty());
        EXPECT_EQ(response.bodySize(), 0u);
        return;
    }
    EXPECT_EQ(bodyOf(response), row.body);
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", std::string(row.contentType)},
                                         {"Cache-Control", "no-cache"},
                                         {"Content-Length", std::to_string(row.body.size())}}));
}

TEST_F(WebAppResolverTest, RoutesEachPrefixToItsRootOrToTheWebApp)
{
    resolver.setProjectRoot(tree.path() / "project");
    // Kept in a variable because the row only views it.
    const auto wav = thousandBytes();
    // The type follows the URL and not the content: "/assets/sub/index-abc.js" gets the index
    // page, yet labelled "text/javascript". A script directly under "/assets/" gets the bundle
    // although no such file exists on disk. Folders such as "/" and "/folder" give 404, not the
    // index page, and so does a file absent under a resource prefix.
    const Row rows[] = {
        {"/index.html", 200, index, "text/html"},
        {"/resources/img/a.png", 200, "project png", "image/png"},
        {"/project-resources/img/a.png", 200, "project png", "image/png"},
        {"/factory-resources/a/b.wav", 200, wav, "audio/x-wav"},
        {"/user-resources/x.txt", 200, "user text", "text/plain"},
        {"/default-content/d.json", 200, "{}", "application/json"},
        {"/instrument-thumbnail/inst1", 200, "thumbnail", "text/html"},
        {"/assets/index-abc.js", 200, bundle, "text/javascript"},
        {"/assets/index-abc.js?v=2#top", 200, bundle, "text/javascript"},
        {"/assets/sub/index-abc.js", 200, index, "text/javascript"},
        {"/assets/index-abc.css", 200, "webapp asset css", "text/css"},
        {"/app.css", 200, "webapp css", "text/css"},
        {"/some/route", 200, index, "text/html"},
        {"/some/route.unknownext", 200, index, "application/octet-stream"},
        {"/", 404, {}, {}},
        {"/folder", 404, {}, {}},
        {"/factory-resources/a", 404, {}, {}},
        {"/factory-resources/missing.wav", 404, {}, {}},
        {"/resources/", 404, {}, {}},
        {"/instrument-thumbnail/none", 404, {}, {}},
    };
    for (const auto& row : rows)
        expectResponse(get(row.path), row);
}

TEST_F(WebAppResolverTest, AnswersOnlyItsOwnHostExactly)
{
    // The comparison of hosts is exact, so even a difference in case gives 404 and not the
    // fallback to the index page.
    for (const auto* url : {"app://MORVEL.invalid/index.html", "app://Morvel.Invalid/index.html",
                            "app://example.invalid/index.html", "app:///index.html", "app:index.html",
                            "/index.html", "not a url", ""})
        expectResponse(respondToSchemeRequest(*resolver.impl(), url, {}), {url, 404, {}, {}});
}

TEST_F(WebAppResolverTest, RefusesEveryPathThatCouldLeaveItsRoot)
{
    // Without a project root "/resources/.." would be refused for that reason alone and the row
    // would prove nothing.
    resolver.setProjectRoot(tree.path() / "project");
    // Each would otherwise reach secret.txt, a folder above a root, or the index page.
    for (const auto* path : {"/factory-resources/../secret.txt", "/factory-resources/%2e%2e/secret.txt",
                             "/factory-resources/a%2F..%2F..%2Fsecret.txt", "/user-resources/a/../../b",
                             "/resources/..", "/instrument-thumbnail/..", "/../secret.txt", "/%2E%2E/%2e%2e/secret.txt",
                             "/factory-resources/a/b.wav%00.png", "/factory-resources/./a/b.wav", "/./index.html",
                             "/some/./route"})
        expectResponse(get(path), {path, 404, {}, {}});
}

TEST_F(WebAppResolverTest, ProjectRootIsAbsentUntilReportedAndAfterAnEmptyPath)
{
    const Row found{"/resources/img/a.png", 200, "project png", "image/png"};
    expectResponse(get(found.path), {found.path, 404, {}, {}});
    resolver.setProjectRoot(tree.path() / "project");
    expectResponse(get(found.path), found);
    // An empty path takes the root away again. The check after it uses the other prefix, as both
    // lead to the same root.
    resolver.setProjectRoot({});
    expectResponse(get("/project-resources/img/a.png"), {found.path, 404, {}, {}});
}

TEST_F(WebAppResolverTest, RootsAreAskedForOnEveryRequest)
{
    // Captured by reference below, so changing it moves the root without touching the resolver; it
    // has to outlive `moving`.
    std::string factory;
    WebAppResolver moving(std::make_shared<WebAppResolver::WebAppResolverImpl>(
        std::string(offlineHost), tree.path() / "webapp/veskd", [&] { return factory; }, [] { return std::string(); },
        [] { return std::string(); }, [] { return std::string(); }, bundle, index));
    const auto url = "app://morvel.invalid/factory-resources/x.txt";
    EXPECT_EQ(respondToSchemeRequest(*moving.impl(), url, {}).status, 404);
    // Now points at the user folder, whose "x.txt" is found under the factory prefix. The user
    // root itself still returns an empty string, so its own prefix answers 404.
    factory = (tree.path() / "user").string();
    EXPECT_EQ(bodyOf(respondToSchemeRequest(*moving.impl(), url, {})), "user text");
    EXPECT_EQ(respondToSchemeRequest(*moving.impl(), "app://morvel.invalid/user-resources/x.txt", {}).status, 404);
}

TEST_F(WebAppResolverTest, WithoutTheWebAppFolderTheRootGetsTheIndexPage)
{
    // The same URL "/" gives 404 when the folder exists, as the routing table shows; the index
    // page comes only when there is no folder to find.
    WebAppResolver missing(makeImpl((tree.path() / "nowhere/veskd").string()));
    expectResponse(respondToSchemeRequest(*missing.impl(), "app://morvel.invalid/", {}), {"/", 200, index, "text/html"});
}

TEST_F(WebAppResolverTest, EmbeddedFilesAreServedInPlace)
{
    const auto first = get("/index.html"), second = get("/some/route");
    // These are `const char*` values, so `EXPECT_EQ` compares addresses and not text: equal
    // pointers show that both responses refer to one block and hold no copies.
    EXPECT_EQ(blockOf(first), blockOf(second));
    EXPECT_EQ(blockOf(get("/assets/index-1.js")), blockOf(get("/assets/index-2.js")));
}

// `first` and `count` say which bytes of the file are expected; they matter only for a 206.
struct RangeRow
{
    std::string_view range;
    int status;
    std::string_view contentRange;
    std::size_t first = 0, count = 0;
};

TEST_F(WebAppResolverTest, ServesSingleByteRangesOrRefusesThem)
{
    const auto file = thousandBytes();
    // Of several ranges, the first one with both ends given is served, so "bytes=-5, bytes=20-29"
    // yields 20 to 29. A last byte beyond the end is not trimmed: with 1000 bytes the highest
    // offset is 999, and 900-1000 gets 416. Open ranges, suffix ranges, hexadecimal digits and
    // numbers too large to hold are refused alike.
    const RangeRow rows[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=0-999", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=10-19, 30-39", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=-5, bytes=20-29", 206, "bytes 20-29/1000", 20, 10},
        {"bytes=900-1000", 416, "bytes */1000"},
        {"bytes=100-", 416, "bytes */1000"},
        {"bytes=-100", 416, "bytes */1000"},
        {"bytes=5-4", 416, "bytes */1000"},
        {"bytes=0x0-0x9", 416, "bytes */1000"},
        {"bytes=0-99999999999999999999999", 416, "bytes */1000"},
        {"items=0-9", 416, "bytes */1000"},
        {"", 416, "bytes */1000"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.range));
        const auto response = get("/factory-resources/a/b.wav", row.range);
        EXPECT_EQ(response.status, row.status);
        if (row.status == 206)
        {
            EXPECT_EQ(bodyOf(response), std::string_view(file).substr(row.first, row.count));
            EXPECT_EQ(response.headers,
                      (Headers{{"Content-Type", "audio/x-wav"},
                               {"Accept-Ranges", "bytes"},
                               {"Cache-Control", "no-cache"},
                               {"Content-Range", std::string(row.contentRange)},
                               {"Content-Length", std::to_string(row.count)}}));
        }
        else
        {
            // A refused range has no body, and its only header tells the full size, so a client
            // can ask again.
            EXPECT_EQ(response.bodySize(), 0u);
            EXPECT_EQ(response.headers, (Headers{{"Content-Range", std::string(row.contentRange)}}));
        }
    }
    // Ranges work on embedded text as on files: bytes 2 to 4 of "<!doctype" are "doc".
    const auto block = get("/index.html", "bytes=2-4");
    EXPECT_EQ(block.status, 206);
    EXPECT_EQ(bodyOf(block), index.substr(2, 3));
    // The lookup outranks the range: a file that is not there gives 404 and not 416.
    EXPECT_EQ(get("/factory-resources/missing.wav", "bytes=0-1").status, 404);
}

TEST(MimeTypeForUrl, UsesTheSystemTableForTheLastComponentsExtension)
{
    // Query and fragment are cut off and percent-escapes decoded before the extension is taken, so
    // "a%2Ejson" counts as JSON. Only the last extension counts. No extension, or a bare dot at
    // the end, means "text/html", while an unknown one means "application/octet-stream".
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"app://h/thumbnail", "text/html"},
        {"app://h/", "text/html"},
        {"app://h/dir.d/file", "text/html"},
        {"app://h/file.", "text/html"},
        {"app://h/a.html", "text/html"},
        {"app://h/a.js", "text/javascript"},
        {"app://h/a.PNG", "image/png"},
        {"app://h/a.json?x=y.png#z.css", "application/json"},
        {"app://h/a%2Ejson", "application/json"},
        {"app://h/a.tar.gz", "application/gzip"},
        {"app://h/a.nosuchextension", "application/octet-stream"},
    };
    for (const auto& [url, type] : rows)
        EXPECT_EQ(mimeTypeForUrl(url), type) << url;
}

TEST_F(WebAppResolverTest, ProjectRootMayBeReplacedFromAnotherThreadWhileResolving)
{
    // Even rounds set the folder and odd ones clear it, while the test thread keeps resolving.
    std::thread host([&] {
        for (int i = 0; i < 200; ++i)
            resolver.setProjectRoot(i % 2 ? fs::path() : fs::path(tree.path() / "project"));
    });
    for (int i = 0; i < 200; ++i)
    {
        const auto status = get("/resources/img/a.png").status;
        // Which answer comes depends on timing, so both are right; what must not happen is a crash
        // or a third status from a half-replaced path.
        EXPECT_TRUE(status == 200 || status == 404);
    }
    // The thread uses the fixture's members and has to end before they are destroyed.
    host.join();
}
} // namespace
