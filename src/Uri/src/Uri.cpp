/*
 * Turns resource URIs into paths below one of three root folders, and converts between paths and
 * URI text. Resolving runs in a fixed order: parse, choose the root by scheme, decode the escapes,
 * check the decoded segments, append them to the root, then compare the result with the root. The
 * checks work on decoded text because "%2e%2e" and "%2F" show their meaning only after decoding.
 * In the other direction one encoder serves both the factory and the file form, which differ in
 * the characters they leave alone.
 */
#include "Uri/Uri.h"

#include "IOAbstraction/Filesystem.h"

#include <algorithm>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/url/parse.hpp>

namespace Vesk::Uri
{
namespace fs = boost::filesystem;
namespace urls = boost::urls;
using IOAbstraction::Filesystem::pathAsUtf8String;
using IOAbstraction::Filesystem::pathFromUtf8String;

namespace
{
std::string decode(urls::pct_string_view encoded)
{
    urls::encoding_opts options;
    options.space_as_plus = false;
    return encoded.decode(options);
}

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The characters a path segment may hold unencoded besides the unreserved ones.
bool isPathPunctuation(unsigned char c)
{
    switch (c)
    {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@':
        return true;
    default:
        return false;
    }
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes: C3 A9 gives "%C3%A9". The
// callback also gets the index, which lets toUri judge a colon by its position.
template <typename Keep>
std::string percentEncode(std::string_view text, Keep keep)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (keep(c, i))
            encoded += static_cast<char>(c);
        else
        {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

[[noreturn]] void refuse() { throw std::invalid_argument("invalid resource URI"); }

// A decoded host or path may name folders below the root, nothing else.
void checkStaysInside(std::string_view decoded)
{
    if (decoded.find('\0') != std::string_view::npos)
        refuse();
    std::size_t start = 0;
    while (start <= decoded.size())
    {
        // The last segment has no "/" after it and find gives npos; min turns that into the size,
        // so start = end + 1 ends the loop and does not wrap round to 0. For "a/.." the segments
        // are [0, 1) and [2, 4), then start is 5.
        const auto end = std::min(decoded.find('/', start), decoded.size());
        const auto segment = decoded.substr(start, end - start);
        // Whole segments are compared, so "a..b" and ".hidden" pass, while "a/.." is refused even
        // though it would stay inside.
        if (segment == "." || segment == "..")
            refuse();
        start = end + 1;
    }
}

fs::path joinInside(const fs::path& root, const fs::path& resolved)
{
    if (!liesInside(root, resolved))
        refuse();
    return resolved;
}

fs::path resolveBelow(const fs::path& root, const urls::url_view& uri, bool withHost)
{
    fs::path resolved = root;
    if (withHost)
    {
        const auto host = decode(uri.encoded_host());
        // The host stands for a single folder, so an encoded slash in it is refused: "a%2Fb"
        // decodes to "a/b".
        if (host.find('/') != std::string::npos)
            refuse();
        checkStaysInside(host);
        resolved /= pathFromUtf8String(host);
    }
    const auto path = decode(uri.encoded_path());
    checkStaysInside(path);
    // This relies on /= appending a path that starts with "/" instead of letting it replace the
    // left side: "/F" and "/x.flac" give "/F/x.flac".
    resolved /= pathFromUtf8String(path);
    return joinInside(root, resolved);
}

bool hasScheme(std::string_view text, std::string_view scheme)
{
    const auto parsed = urls::parse_absolute_uri(text);
    return parsed && parsed->scheme() == scheme;
}
} // namespace

bool liesInside(const fs::path& root, const fs::path& p)
{
    // Component-wise prefix of the lexical forms, skipping the "." entries a
    // trailing separator leaves; no component is copied. Each element is a
    // single component, so comparing their texts is comparing the components.
    const auto normalRoot = root.lexically_normal(), normal = p.lexically_normal();
    const auto isDot = [](const fs::path& part) { return part.native() == "."; };
    // Root "/F" against "/F/a" matches "/" and "F" and gives true with "a" left over; "/Fx/a"
    // fails at "Fx", which a plain text prefix test would let through.
    auto part = normal.begin();
    for (const auto& rootPart : normalRoot)
    {
        if (isDot(rootPart))
            continue;
        while (part != normal.end() && isDot(*part))
            ++part;
        if (part == normal.end() || part->native() != rootPart.native())
            return false;
        ++part;
    }
    return true;
}

fs::path resolveResourceUri(std::string_view uri, const fs::path& userRoot, const fs::path& factoryRoot,
                            const fs::path& defaultRoot)
{
    // Asked first so that relative references, the empty text among them, get their own message;
    // whatever else does not parse is refused as invalid.
    if (urls::parse_relative_ref(uri))
        throw std::invalid_argument("relative URIs are not supported");
    const auto parsed = urls::parse_absolute_uri(uri);
    if (!parsed)
        refuse();
    const auto scheme = parsed->scheme();
    if (scheme == "factory")
        return resolveBelow(factoryRoot, *parsed, false);
    if (scheme == "user")
        return resolveBelow(userRoot, *parsed, true);
    if (scheme == "default")
    {
        // An empty root has no components for liesInside to compare, so it would accept any path;
        // it has to be stopped here.
        if (defaultRoot.empty())
            throw std::invalid_argument("default resource directory is not available");
        return resolveBelow(defaultRoot, *parsed, false);
    }
    refuse();
}

std::string Uri::toFactoryUri(const fs::path& p)
{
    const auto encoded = percentEncode(pathAsUtf8String(fs::path(p.generic_string())),
                                       [](unsigned char c, std::size_t) { return c == '/' || isUnreserved(c); });
    if (encoded.empty())
        return "factory://db";
    return encoded.front() == '/' ? "factory://db" + encoded : "factory://db/" + encoded;
}

std::string Uri::percentEncodeUnreserved(std::string_view text)
{
    return percentEncode(text, [](unsigned char c, std::size_t) { return isUnreserved(c); });
}

bool Uri::isRelative(std::string_view text) { return static_cast<bool>(urls::parse_relative_ref(text)); }
bool Uri::isFactory(std::string_view text) { return hasScheme(text, "factory"); }
bool Uri::isUser(std::string_view text) { return hasScheme(text, "user"); }
bool Uri::isDefault(std::string_view text) { return hasScheme(text, "default"); }

std::string Uri::hostComponent(std::string_view text)
{
    const auto parsed = urls::parse_uri(text);
    return parsed ? decode(parsed->encoded_host()) : std::string();
}

std::string Uri::pathComponent(std::string_view text)
{
    const auto parsed = urls::parse_uri(text);
    return parsed ? decode(parsed->encoded_path()) : std::string();
}

std::string Uri::toUri(const fs::path& p)
{
    const auto text = pathAsUtf8String(p);
    // Any path beginning with "/" is rooted here, "//name" included.
    const bool rooted = !text.empty() && text.front() == '/';
    // Without a separator this is npos, so a colon anywhere in a relative single-segment name is
    // encoded. In "a:b/c:d.wav" it is 3: the colon at 1 becomes "%3A", the one at 5 stays.
    const auto firstSeparator = text.find('/');
    auto encoded = percentEncode(text, [&](unsigned char c, std::size_t i) {
        // A colon in the first segment of a relative reference would read as a scheme.
        if (c == ':' && !rooted && i < firstSeparator)
            return false;
        return c == '/' || isUnreserved(c) || isPathPunctuation(c);
    });
    boost::system::error_code error;
    // The error_code overload makes a missing path count as no directory instead of throwing;
    // back() needs the non-empty text tested first.
    if (!text.empty() && fs::is_directory(p, error) && encoded.back() != '/')
        encoded += '/';
    return rooted ? "file://" + encoded : encoded;
}

fs::path Uri::toFilepath(std::string_view uri)
{
    const auto parsed = urls::parse_uri_reference(uri);
    if (!parsed)
        throw std::invalid_argument("Malformed URI");
    if (parsed->has_scheme())
    {
        const auto host = decode(parsed->encoded_host());
        if (parsed->scheme_id() != urls::scheme::file || !(host.empty() || host == "localhost"))
            throw std::invalid_argument("Malformed URI");
    }
    else if (parsed->has_authority() && !parsed->encoded_host().empty())
        throw std::invalid_argument("Malformed URI");
    const auto path = decode(parsed->encoded_path());
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("Malformed URI");
    return pathFromUtf8String(path);
}
} // namespace Vesk::Uri
