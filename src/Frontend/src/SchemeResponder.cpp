#include "Frontend/SchemeResponder.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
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

// A file descriptor that closes itself.
class File
{
public:
    explicit File(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isRegularFile(unsigned long long& size) const
    {
        struct stat status {};
        if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
            return false;
        size = static_cast<unsigned long long>(status.st_size);
        return true;
    }

    // Exactly count bytes from offset, or nothing.
    std::optional<SchemeResponse::FileBytes> read(unsigned long long offset, std::size_t count) const
    {
        SchemeResponse::FileBytes bytes{std::make_unique_for_overwrite<char[]>(count), count};
        std::size_t done = 0;
        while (done < count)
        {
            const auto n = ::pread(fd_, bytes.data.get() + done, count - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    int fd_;
};

SchemeResponse notFound() { return {}; }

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

SchemeResponse respondToSchemeRequest(const CustomSchemeResourceLoader::NativeImpl& loader, std::string_view url,
                                      std::optional<std::string_view> rangeHeader)
{
    // A path may name nothing: opening it is the existence check.
    const auto answer = loader.resolveUrlToOpen(url);

    std::optional<File> file;
    std::string_view block;
    unsigned long long size = 0;
    if (const auto* path = std::get_if<std::optional<fs::path>>(&answer))
    {
        if (!*path)
            return notFound();
        file.emplace(**path);
        if (!file->isRegularFile(size))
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

    const auto bytes = [&](unsigned long long first, unsigned long long count) -> std::optional<decltype(SchemeResponse::bodyBytes)> {
        if (!file)
            return block.substr(first, count);
        auto read = file->read(first, count);
        if (!read)
            return std::nullopt;
        return std::move(*read);
    };

    SchemeResponse response;
    const std::string contentType(mimeTypeForUrl(url));
    if (!rangeHeader)
    {
        auto body = bytes(0, size);
        if (!body)
            return notFound();
        response.status = 200;
        response.headers = {{"Content-Type", contentType}, {"Cache-Control", "no-cache"},
                            {"Content-Length", std::to_string(size)}};
        response.bodyBytes = std::move(*body);
        return response;
    }

    const auto range = parseByteRange(*rangeHeader);
    if (!range || range->first > range->last || range->last >= size)
    {
        response.status = 416;
        response.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return response;
    }
    const auto count = range->last - range->first + 1;
    auto body = bytes(range->first, count);
    if (!body)
        return notFound();
    response.status = 206;
    response.headers = {{"Content-Type", contentType},
                        {"Accept-Ranges", "bytes"},
                        {"Cache-Control", "no-cache"},
                        {"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                              "/" + std::to_string(size)},
                        {"Content-Length", std::to_string(count)}};
    response.bodyBytes = std::move(*body);
    return response;
}
} // namespace Vesk::Frontend
