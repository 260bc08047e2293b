#pragma once

// Turns a resolver's answer into the HTTP-like response of a scheme request:
// 200 with the whole body, 206 for a single satisfiable byte range, 416 for any
// other Range value, 404 when nothing readable answers (only regular files are
// served; a FIFO or a device is never opened for reading), 500 with a short
// text when the answer would not fit one response or the request failed.
// A file's body is not read here: the response keeps the file open and its
// body is read piece by piece while it is sent, so a request costs the same
// memory for any file size.

#include "Frontend/WebAppResolver.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Vesk::Frontend
{
// An open file descriptor that closes itself.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// The largest body one response carries (whole file or range): what a frame
// to the web-view process holds, less room for the other fields.
inline constexpr std::size_t maxSchemeBodyBytes = (std::size_t(1) << 30) - (std::size_t(1) << 20);
// A file's body is read and handed on in pieces of at most this size.
inline constexpr std::size_t schemeBodyPieceBytes = std::size_t(256) << 10;

struct SchemeResponse
{
    // size bytes of an open regular file from offset on.
    struct FileRange
    {
        FileDescriptor file;
        unsigned long long offset = 0;
        std::size_t size = 0;
    };

    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    // A view into a block the resolver owns (or a fixed text), or part of a file.
    std::variant<std::string_view, FileRange> bodySource;

    std::size_t bodySize() const;
    // Hands the body to sink in order, a file's in pieces of at most
    // schemeBodyPieceBytes read into one buffer; stops when sink returns false.
    // Returns the number of bytes handed on: fewer than bodySize() when the
    // sink stopped or the file ended early or could not be read.
    std::size_t writeBody(const std::function<bool(std::string_view)>& sink) const noexcept;
    // The value of a header, by exact name.
    std::optional<std::string_view> header(std::string_view name) const;
};

// rangeHeader is the request's "Range" header value, when it has one. Never
// throws: a failure becomes a 500 response (and an ERROR log line).
SchemeResponse respondToSchemeRequest(const CustomSchemeResourceLoader::NativeImpl& loader, std::string_view url,
                                      std::optional<std::string_view> rangeHeader) noexcept;

// The response as one schemeResponse frame for the request id, handed to send
// in pieces; a body that ends early is completed with zero bytes so that the
// stream of frames stays whole. False once send fails.
bool sendSchemeResponse(std::string_view requestId, const SchemeResponse& response,
                        const std::function<bool(std::string_view)>& send);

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
