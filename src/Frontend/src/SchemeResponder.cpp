/*
 * Answers a request of the app scheme and writes the answer as a frame for the view process.
 * respondToSchemeRequest() asks the loader what the URL names, opens the file or takes the memory
 * block, and settles status, headers and body size without reading the file's contents.
 * sendSchemeResponse() then sends the start of the frame, the body piece by piece and the headers.
 * The size settled first is promised in the frame's length, so exactly that many bytes have to
 * follow even when the file changes meanwhile.
 */
#include "Frontend/SchemeResponder.h"

#include "Frontend/ViewFrames.h"
#include "Logging/Logging.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

#include <boost/filesystem/operations.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vesk::Frontend
{
namespace fs = boost::filesystem;

namespace
{
// Debian's media-types table: a type followed by its extensions; the first
// line that lists an extension gives its type.
const std::unordered_map<std::string, std::string>& mimeTable()
{
    // Read once, at the first lookup, and kept until the program ends, so mimeTypeForUrl() can
    // return views into it. If the file cannot be opened the table is empty, and extensions then
    // give application/octet-stream.
    static const auto table = [] {
        std::unordered_map<std::string, std::string> types;
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line))
        {
            if (line.empty() || line.front() == '#')
                continue;
            std::istringstream words(line);
            std::string type, extension;
            words >> type;
            while (words >> extension)
                types.emplace(extension, type);
        }
        return types;
    }();
    return table;
}

// Refused before anything is read: the body alone would not fit one response.
constexpr std::string_view tooLargeText =
    "This resource is larger than one response may carry (1072693248 bytes); ask for a smaller byte range.";
// 1073741824 - 1048576 = 1072693248: a body of the largest size leaves 1 MiB of the frame's
// payload limit for the id, status, headers and field lengths. The check keeps the number in the
// text above true.
static_assert(maxSchemeBodyBytes == 1072693248);
constexpr std::string_view failedText = "The editor could not read this resource.";

// Only a regular file is opened, and without waiting: a FIFO (or a device)
// in a served folder must not hold the message thread.
std::optional<FileDescriptor> openRegularFile(const fs::path& path, unsigned long long& size)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The path may have been replaced since the first look.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    // Taken from the open descriptor, not from the first look, so that the size belongs to the
    // file that will be read.
    size = static_cast<unsigned long long>(status.st_size);
    return file;
}

SchemeResponse textResponse(int status, std::string_view text)
{
    SchemeResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Cache-Control", "no-cache"},
                        {"Content-Length", std::to_string(text.size())}};
    // bodySource only refers to the text, which must therefore outlive the response; the callers
    // pass constants.
    response.bodySource = text;
    return response;
}

SchemeResponse failure() noexcept
{
    try
    {
        return textResponse(500, failedText);
    }
    catch (...)
    {
        // Building the headers can run out of memory, so a 500 without headers or text is the last
        // resort.
        SchemeResponse bare;
        bare.status = 500;
        return bare;
    }
}

void logFailure(std::string_view url, const char* what) noexcept
{
    try
    {
        VESK_LOG_ERROR << "The app scheme could not answer " << url << ": " << what;
    }
    catch (...)
    {
    }
}

SchemeResponse notFound() { return {}; }

// Reads the digits at pos and moves pos behind them. A sign, a blank, the end of the text or a
// number too large for value gives false and leaves pos alone.
bool parseDecimal(std::string_view text, std::size_t& pos, unsigned long long& value)
{
    const auto begin = text.data() + pos;
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(*begin)))
        return false;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc())
        return false;
    pos += static_cast<std::size_t>(end - begin);
    return true;
}
} // namespace

std::optional<std::string_view> SchemeResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return std::nullopt;
}

std::string_view mimeTypeForUrl(std::string_view url)
{
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed)
        return "text/html";
    // For the path /kits/Snare.WAV the name is Snare.WAV and the extension becomes wav; dots in
    // folders or in the query do not count. Without a slash rfind gives npos, and npos + 1 wraps
    // to 0, which keeps the whole path.
    const auto path = parsed->path();
    const auto name = std::string_view(path).substr(std::min(path.size(), path.rfind('/') + 1));
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return "text/html";
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto& table = mimeTable();
    const auto found = table.find(extension);
    return found == table.end() ? std::string_view("application/octet-stream") : std::string_view(found->second);
}

std::optional<ByteRange> parseByteRange(std::string_view value)
{
    static constexpr std::string_view unit = "bytes=";
    // Both ends have to be written out: bytes=100-199 gives 100 and 199, while bytes=100- gives no
    // range. After a failed try the search goes on at the next bytes=; of several ranges in a list
    // the first is used.
    for (auto at = value.find(unit); at != std::string_view::npos; at = value.find(unit, at + 1))
    {
        auto pos = at + unit.size();
        ByteRange range;
        if (parseDecimal(value, pos, range.first) && pos < value.size() && value[pos] == '-' &&
            parseDecimal(value, ++pos, range.last))
            return range;
    }
    return std::nullopt;
}

namespace
{
SchemeResponse respond(const CustomSchemeResourceLoader::NativeImpl& loader, std::string_view url,
                       std::optional<std::string_view> rangeHeader)
{
    // A path may name nothing: opening it is the existence check.
    const auto answer = loader.resolveUrlToOpen(url);

    std::optional<FileDescriptor> file;
    std::string_view block;
    unsigned long long size = 0;
    if (const auto* path = std::get_if<std::optional<fs::path>>(&answer))
    {
        if (!*path)
            return notFound();
        file = openRegularFile(**path, size);
        if (!file)
            return notFound();
    }
    else
    {
        const auto& data = std::get<DataResponse>(answer);
        if (data.data == nullptr)
            return notFound();
        block = std::string_view(reinterpret_cast<const char*>(data.data), data.size);
        size = data.size;
    }

    // The body is a view of the block, or the file's bytes read while it is sent.
    const auto setBody = [&](SchemeResponse& response, unsigned long long first, unsigned long long count) {
        // The descriptor is moved out, so this may run only once for a request. When a request is
        // refused the descriptor stays in file, which closes it on return.
        if (file)
            response.bodySource = SchemeResponse::FileRange{std::move(*file), first, static_cast<std::size_t>(count)};
        else
            response.bodySource = block.substr(first, count);
    };

    SchemeResponse response;
    const std::string contentType(mimeTypeForUrl(url));
    if (!rangeHeader)
    {
        if (size > maxSchemeBodyBytes)
            return textResponse(500, tooLargeText);
        response.status = 200;
        response.headers = {{"Content-Type", contentType}, {"Cache-Control", "no-cache"},
                            {"Content-Length", std::to_string(size)}};
        setBody(response, 0, size);
        return response;
    }

    const auto range = parseByteRange(*rangeHeader);
    // last is inclusive, so it must lie below size, and an empty resource satisfies no range. Once
    // these checks have passed the count below cannot wrap: 100-199 of 1000 bytes gives 100.
    if (!range || range->first > range->last || range->last >= size)
    {
        response.status = 416;
        response.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return response;
    }
    const auto count = range->last - range->first + 1;
    if (count > maxSchemeBodyBytes)
        return textResponse(500, tooLargeText);
    response.status = 206;
    response.headers = {{"Content-Type", contentType},
                        {"Accept-Ranges", "bytes"},
                        {"Cache-Control", "no-cache"},
                        {"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                              "/" + std::to_string(size)},
                        {"Content-Length", std::to_string(count)}};
    setBody(response, range->first, count);
    return response;
}
} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Moving a descriptor onto itself must not close it. Otherwise the source is left at -1, which
    // its destructor skips.
    if (this != &other)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t SchemeResponse::bodySize() const
{
    if (const auto* block = std::get_if<std::string_view>(&bodySource))
        return block->size();
    return std::get<FileRange>(bodySource).size;
}

std::size_t SchemeResponse::writeBody(const std::function<bool(std::string_view)>& sink) const noexcept
{
    std::size_t done = 0;
    try
    {
        if (const auto* block = std::get_if<std::string_view>(&bodySource))
            return block->empty() || sink(*block) ? block->size() : 0;
        const auto& range = std::get<FileRange>(bodySource);
        if (range.size == 0)
            return 0;
        const auto buffer = std::make_unique_for_overwrite<char[]>(std::min(range.size, schemeBodyPieceBytes));
        while (done < range.size)
        {
            const auto want = std::min(range.size - done, schemeBodyPieceBytes);
            // pread takes its position as an argument, so a short read simply continues at offset
            // + done. Zero means that the file now ends before the promised range does; the caller
            // learns of it from the returned count.
            const auto n = ::pread(range.file.get(), buffer.get(), want, static_cast<off_t>(range.offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !sink(std::string_view(buffer.get(), static_cast<std::size_t>(n))))
                break;
            done += static_cast<std::size_t>(n);
        }
    }
    catch (...)
    {
    }
    return done;
}

SchemeResponse respondToSchemeRequest(const CustomSchemeResourceLoader::NativeImpl& loader, std::string_view url,
                                      std::optional<std::string_view> rangeHeader) noexcept
{
    // An exception leaving a noexcept function would end the program, so whatever is thrown while
    // answering becomes a logged 500.
    try
    {
        return respond(loader, url, rangeHeader);
    }
    catch (const std::exception& error)
    {
        logFailure(url, error.what());
    }
    catch (...)
    {
        logFailure(url, "unknown error");
    }
    return failure();
}

bool sendSchemeResponse(std::string_view requestId, const SchemeResponse& response,
                        const std::function<bool(std::string_view)>& send)
{
    const auto status = std::to_string(response.status);
    // The third field holds the body's place, at the index passed to encodeFrameAroundField(). The
    // fields are views, so status and response have to live until the frame is encoded.
    std::vector<std::string_view> fields{requestId, status, {}};
    for (const auto& [name, value] : response.headers)
    {
        fields.push_back(name);
        fields.push_back(value);
    }
    const auto size = response.bodySize();
    const auto frame = encodeFrameAroundField(FrameKind::schemeResponse, fields, 2, size);
    if (!send(frame.before))
        return false;
    // writeBody() returns a short count for a failed read as well as for a refused send; open
    // tells the two apart, because only after a failed read can the frame still be completed.
    bool open = true;
    auto handed = response.writeBody([&](std::string_view piece) { return open = send(piece); });
    if (!open)
        return false;
    if (handed < size)
    {
        // The file shrank or failed while it was read; the frame's length is sent already.
        try
        {
            VESK_LOG_ERROR << "A file ended early while it was served; the rest of its response is zero bytes";
        }
        catch (...)
        {
        }
        static constexpr char zeros[64 * 1024]{};
        // Without this filling the receiver would take the bytes that follow, headers and later
        // frames, as body. 150000 missing bytes go out as 65536, 65536 and 18928.
        while (handed < size)
        {
            const auto n = std::min(size - handed, sizeof zeros);
            if (!send(std::string_view(zeros, n)))
                return false;
            handed += n;
        }
    }
    return send(frame.after);
}
} // namespace Vesk::Frontend
