#pragma once

// Resource URIs: content names its files as user://host/path, factory://db/path
// or default://host/path, resolved against the user, factory and default-content
// roots. A resource URI never resolves outside its root: after percent-decoding,
// NUL bytes and "." or ".." segments (of the host or the path; a decoded "/" is
// only a separator) are refused with std::invalid_argument "invalid resource URI".
// Do not bring this namespace in with a using-directive: Vesk::Uri::Uri is a class.

#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace Vesk::Uri
{
// Throws std::invalid_argument with one of the fixed messages
// "relative URIs are not supported", "default resource directory is not available"
// or "invalid resource URI".
boost::filesystem::path resolveResourceUri(std::string_view uri, const boost::filesystem::path& userRoot,
                                           const boost::filesystem::path& factoryRoot,
                                           const boost::filesystem::path& defaultRoot);

// True when p, after lexical normalisation, is root or lies below it (a
// component-wise prefix check; the disk is not consulted).
bool liesInside(const boost::filesystem::path& root, const boost::filesystem::path& p);

class Uri
{
public:
    // factory://db/<path with every byte but "/" and unreserved ones percent-encoded>.
    static std::string toFactoryUri(const boost::filesystem::path& p);

    static bool isRelative(std::string_view text); // a valid relative reference
    static bool isFactory(std::string_view text);  // a valid absolute URI with scheme exactly "factory"
    static bool isUser(std::string_view text);
    static bool isDefault(std::string_view text);

    // The percent-decoded host or path of a URI ("+" stays "+"); empty when the text is not a URI.
    static std::string hostComponent(std::string_view text);
    static std::string pathComponent(std::string_view text);

    // Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as "%" and two
    // upper-case hexadecimal digits; a space becomes "%20".
    static std::string percentEncodeUnreserved(std::string_view text);

    // A rooted path gives its file URL ("file://" + encoded path), a relative one
    // its relative reference; a trailing "/" marks an existing folder.
    static std::string toUri(const boost::filesystem::path& p);
    // The decoded path of a file URL or relative reference; anything else throws
    // std::invalid_argument "Malformed URI".
    static boost::filesystem::path toFilepath(std::string_view uri);
};
} // namespace Vesk::Uri
