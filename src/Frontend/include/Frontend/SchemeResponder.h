#pragma once

// Turns a resolver's answer into the HTTP-like response of a scheme request:
// 200 with the whole body, 206 for a single satisfiable byte range (only the
// range is read from a file), 416 for any other Range value, 404 when nothing
// readable answers.

#include "Frontend/WebAppResolver.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Vesk::Frontend
{
// Bytes read from a file into a buffer of their own (never zero-filled first).
struct FileResponseBytes
{
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

struct SchemeResponse
{
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    using FileBytes = FileResponseBytes;
    // Bytes read from a file, or a view into a block the resolver owns.
    std::variant<FileBytes, std::string_view> bodyBytes;

    std::string_view body() const
    {
        if (const auto* file = std::get_if<FileBytes>(&bodyBytes))
            return {file->data.get(), file->size};
        return std::get<std::string_view>(bodyBytes);
    }
    // The value of a header, by exact name.
    std::optional<std::string_view> header(std::string_view name) const;
};

// rangeHeader is the request's "Range" header value, when it has one.
SchemeResponse respondToSchemeRequest(const CustomSchemeResourceLoader::NativeImpl& loader, std::string_view url,
                                      std::optional<std::string_view> rangeHeader);

// "text/html" for a URL whose path has no extension, the system's type for a
// known extension (Debian's media-types table), "application/octet-stream" otherwise.
std::string_view mimeTypeForUrl(std::string_view url);

// The first "bytes=first-last" of a Range value with both numbers in decimal.
struct ByteRange
{
    unsigned long long first = 0, last = 0;
};
std::optional<ByteRange> parseByteRange(std::string_view rangeHeader);
} // namespace Vesk::Frontend
