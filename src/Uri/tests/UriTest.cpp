/*
 * Checks URI resolution, classification, encoding and file-URL conversion in two ways: tables of
 * fixed inputs with their expected results, and seeded random paths that are encoded and then
 * decoded or compared with Python's encoder. Calls that may throw go through a helper that turns
 * the message into text, so refusals and results share a column. The random generators avoid names
 * the resolver refuses, so a mismatch there points to encoding or decoding. One test needs
 * python3, and two use a temporary directory.
 */
#include "Uri/Uri.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace
{
namespace fs = boost::filesystem;
using Vesk::Uri::resolveResourceUri;
using UriFunctions = Vesk::Uri::Uri;

const fs::path U("/U"), F("/F"), D("/D");

// The result of a call, or the message of the invalid-argument exception it threw.
template <typename Call>
std::string outcome(Call call)
{
    try
    {
        // Results are compared as text, not as paths, so the doubled separator expected in
        // "/F//x.wav" is checked exactly. Exceptions of other types are not caught and fail the
        // test.
        return fs::path(call()).string();
    }
    catch (const std::invalid_argument& e)
    {
        return std::string("throws: ") + e.what();
    }
}

const std::string relative = "throws: relative URIs are not supported";
const std::string invalid = "throws: invalid resource URI";
const std::string noDefault = "throws: default resource directory is not available";

TEST(ResolveResourceUri, WorkedExamplesEdgeCasesAndTraversalRefusals)
{
    struct Case
    {
        std::string uri;
        std::string expected;
        fs::path defaultRoot = D;
    };
    const Case cases[] = {
        // worked examples
        {"user://Strings/Long%20Notes/a.wav", "/U/Strings/Long Notes/a.wav"},
        {"user:///a.wav", "/U/a.wav"},
        {"factory://db/Instruments/x.json", "/F/Instruments/x.json"},
        {"factory://anything/x.flac", "/F/x.flac"},
        {"default://db/Presets/p.json", "/D/Presets/p.json"},
        {"default://db/Presets/p.json", noDefault, fs::path()},
        {"Instruments/x.json", relative},
        {"file:///x.wav", invalid},
        {"user://lib/a.wav#frag", invalid},
        // edge cases
        {"", relative},
        {"FACTORY://db/x", invalid},
        {"User://lib/a.wav", invalid},
        {"user://lib/a.wav?x=1", "/U/lib/a.wav"},
        {"factory://db/a%2Fb.wav", "/F/a/b.wav"},
        {"factory://db/%2Fx.wav", "/F//x.wav"},
        {"factory://db/a+b.wav", "/F/a+b.wav"},
        {"factory:x.json", "/F/x.json"},
        {"factory://db", "/F"},
        {"factory://db/a..b/.hidden", "/F/a..b/.hidden"},
        {"https://example.com/x", invalid},
        {"user://lib/a b.wav", invalid},
        // traversal refusals: nothing resolves outside its root
        {"user://../x", invalid},
        {"user://%2e%2e/x", invalid},
        {"user://./x", invalid},
        {"user://a%2F..%2F..%2Fx/y", invalid},
        {"user://lib/../../x", invalid},
        {"factory://db/../../secret", invalid},
        {"factory://db/%2e%2e/%2E%2E/secret", invalid},
        {"factory://db/a%2F..%2F..%2Fx", invalid},
        {"factory://db/a/..", invalid},
        {"factory://db/./x", invalid},
        {"factory://db/a%00.wav", invalid},
        {"user://li%00b/a.wav", invalid},
        {"default://db/..%2F..%2Fetc/passwd", invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return resolveResourceUri(c.uri, U, F, c.defaultRoot); }), c.expected) << c.uri;
}

TEST(ResolveResourceUri, RootsAreUsedAsGiven)
{
    // The trailing separator leaves a "." entry at the end of the normalised root, which
    // liesInside has to skip.
    EXPECT_EQ(resolveResourceUri("user://lib/a.wav", "/U/", F, D), fs::path("/U/lib/a.wav"));
    EXPECT_EQ(resolveResourceUri("factory://db/a.wav", "/U", "/F/sub/", D), fs::path("/F/sub/a.wav"));
    EXPECT_EQ(resolveResourceUri("user:///a.wav", "relative/root", F, D), fs::path("relative/root/a.wav"));
}

TEST(ComponentsAndSchemes, ParseOrGiveNothing)
{
    struct Case
    {
        std::string text;
        bool isRelative, isFactory, isUser, isDefault;
        std::string host, path;
    };
    const Case cases[] = {
        {"", true, false, false, false, "", ""},
        {"factory://db/a%20b+c.wav?q=1#f", false, false, false, false, "db", "/a%20b+c.wav"},
        {"factory://db/a%20b+c.wav", false, true, false, false, "db", "/a b+c.wav"},
        {"user://My%20Lib/x%2Fy", false, false, true, false, "My Lib", "/x/y"},
        {"default:///p.json", false, false, false, true, "", "/p.json"},
        {"FACTORY://db/x", false, false, false, false, "db", "/x"},
        {"Instruments/x.json", true, false, false, false, "", ""},
        {"a b", false, false, false, false, "", ""},
        {"user://lib/a.wav#frag", false, false, false, false, "lib", "/a.wav"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(UriFunctions::isRelative(c.text), c.isRelative) << c.text;
        EXPECT_EQ(UriFunctions::isFactory(c.text), c.isFactory) << c.text;
        EXPECT_EQ(UriFunctions::isUser(c.text), c.isUser) << c.text;
        EXPECT_EQ(UriFunctions::isDefault(c.text), c.isDefault) << c.text;
        EXPECT_EQ(UriFunctions::hostComponent(c.text), c.host) << c.text;
        // The query belongs to neither component; "%20" decodes, "+" stays.
        if (c.text.find('?') == std::string::npos)
        {
            EXPECT_EQ(UriFunctions::pathComponent(c.text), c.path) << c.text;
        }
    }
    // Covers the row skipped above: the path comes decoded and without "?q=1#f".
    EXPECT_EQ(UriFunctions::pathComponent("factory://db/a%20b+c.wav?q=1#f"), "/a b+c.wav");
}

TEST(ToFactoryUri, EncodesEverythingButSeparatorsAndUnreserved)
{
    struct Case
    {
        fs::path path;
        std::string uri;
    };
    // This form is stricter than toUri: "+" and ":" become "%2B" and "%3A" here but may stay in a
    // file URL. "/abs.wav" gives the same URI as "abs.wav" would, since one slash follows "db"
    // either way.
    const Case cases[] = {
        {"Instruments/Long Notes/a b.json", "factory://db/Instruments/Long%20Notes/a%20b.json"},
        {"\xC3\xA9/x.wav", "factory://db/%C3%A9/x.wav"},
        {"hats/open 1.wav", "factory://db/hats/open%201.wav"},
        {"100%+a:b~-._.wav", "factory://db/100%25%2Ba%3Ab~-._.wav"},
        {"/abs.wav", "factory://db/abs.wav"},
        {"", "factory://db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UriFunctions::toFactoryUri(c.path), c.uri) << c.path;
}

std::string randomSegment(std::mt19937& random)
{
    // Bytes start at 1 because a NUL is refused when resolving. Values above 127 are drawn freely,
    // so names need not be valid UTF-8 and must still survive unchanged.
    std::uniform_int_distribution<int> byte(1, 255), length(1, 8);
    std::string segment;
    // Dropped slashes can leave nothing, and "." or ".." would be refused, so such draws are
    // repeated.
    do
    {
        segment.clear();
        for (int i = length(random); i > 0; --i)
            if (char c = static_cast<char>(byte(random)); c != '/')
                segment += c;
    } while (segment.empty() || segment == "." || segment == "..");
    return segment;
}

std::string randomRelativePath(std::mt19937& random)
{
    std::string text = randomSegment(random);
    // Gives one to four segments joined by single slashes, with none at either end.
    for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i)
        text += "/" + randomSegment(random);
    return text;
}

TEST(ToFactoryUri, ResolvesBackToTheSamePath)
{
    std::mt19937 random(11);
    for (int round = 0; round < 500; ++round)
    {
        const fs::path p(randomRelativePath(random));
        EXPECT_EQ(resolveResourceUri(UriFunctions::toFactoryUri(p), U, F, D), F / p) << p;
    }
}

// Python's urllib, an independent percent-encoder: quote(bytes, safe="/").
TEST(ToFactoryUri, AgreesWithPythonQuote)
{
    Morvel::Testing::TemporaryDirectory scratch;
    // Names go over in hex, one per line, because they may hold newline bytes that would split a
    // line.
    const auto input = scratch / "paths.hex";
    std::mt19937 random(5);
    std::vector<std::string> paths;
    {
        // The enclosing block closes the stream, which flushes it before python3 opens the file.
        std::ofstream out(input);
        for (int i = 0; i < 300; ++i)
        {
            paths.push_back(randomRelativePath(random));
            for (unsigned char c : paths.back())
            {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", c);
                out << hex;
            }
            out << '\n';
        }
    }
    // The shell sees the script in single quotes, so its own strings use double ones. The newline
    // after the import is needed because a for statement cannot follow on the same line.
    const std::string command = "python3 -c 'import sys, urllib.parse\n"
                                "for line in open(sys.argv[1]): print(urllib.parse.quote(bytes.fromhex(line.strip()), safe=\"/\"))' " +
                                input.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string reference;
    char buffer[4096];
    // Reads to the end of the output before pclose; closing the pipe earlier could stop the child
    // while it still writes and give a non-zero status.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        reference.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << "python3 is needed (scripts/setup.sh installs it)";
    std::istringstream lines(reference);
    for (const auto& p : paths)
    {
        std::string expected;
        // Quoted output holds no raw newline inside a name, so lines and paths stay in step; too
        // few lines end the test here.
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(UriFunctions::toFactoryUri(fs::path(p)), "factory://db/" + expected);
    }
}

TEST(FileUrls, ToUriAndToFilepath)
{
    Morvel::Testing::TemporaryDirectory scratch;
    const fs::path folder(scratch.path().string() + "/My Folder");
    // The directory must really exist: toUri adds the trailing slash after asking the disk.
    fs::create_directories(folder);

    struct Case
    {
        fs::path path;
        std::string uri;
    };
    // The last row expects a slash that its path lacks, the others none, so those must not name
    // directories on the machine. "#" and "?" are escaped since they would otherwise start a
    // fragment or a query.
    const Case toUri[] = {
        {"/Users/me/My Samples/a.wav", "file:///Users/me/My%20Samples/a.wav"},
        {"My Folder/a.wav", "My%20Folder/a.wav"},
        {"sub dir/Kick 01.wav", "sub%20dir/Kick%2001.wav"},
        {"/x/\xC3\xA9-._~/100%#?.wav", "file:///x/%C3%A9-._~/100%25%23%3F.wav"},
        {"a:b/c:d.wav", "a%3Ab/c:d.wav"},
        {"//net/x.wav", "file:////net/x.wav"},
        {folder, "file://" + scratch.path().string() + "/My%20Folder/"},
    };
    for (const auto& c : toUri)
        EXPECT_EQ(UriFunctions::toUri(c.path), c.uri) << c.path;

    struct FilepathCase
    {
        std::string uri;
        std::string expected;
    };
    const FilepathCase toFilepath[] = {
        {"file:///Users/me/My%20Samples/a.wav", "/Users/me/My Samples/a.wav"},
        {"file://localhost/x%2By+z.wav", "/x+y+z.wav"},
        {"sub%20dir/Kick%2001.wav", "sub dir/Kick 01.wav"},
        {"file:///a.wav?query#fragment", "/a.wav"},
        {"file:////net/x.wav", "//net/x.wav"},
        {"a b", "throws: Malformed URI"},
        {"https://example.com/a.wav", "throws: Malformed URI"},
        {"file://server/share/a.wav", "throws: Malformed URI"},
        {"//server/share/a.wav", "throws: Malformed URI"},
        {"file:///a%00b.wav", "throws: Malformed URI"},
    };
    for (const auto& c : toFilepath)
        EXPECT_EQ(outcome([&] { return UriFunctions::toFilepath(c.uri); }), c.expected) << c.uri;
}

TEST(FileUrls, RoundTrip)
{
    std::mt19937 random(3);
    for (int round = 0; round < 500; ++round)
    {
        const auto text = randomRelativePath(random);
        for (const fs::path& p : {fs::path(text), fs::path("/" + text)})
            EXPECT_EQ(UriFunctions::toFilepath(UriFunctions::toUri(p)), p) << p;
    }
}
} // namespace
