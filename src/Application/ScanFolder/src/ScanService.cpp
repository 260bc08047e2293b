#include "Application/ScanService.h"

#include <algorithm>
#include <exception>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "IOAbstraction/Filesystem.h"
#include "Uri/Uri.h"

namespace Vesk::Frontend::ScanService
{
namespace fs = boost::filesystem;
namespace json = boost::json;

namespace detail
{
namespace
{
unsigned char upper(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}
} // namespace

bool InsensitiveCompare::operator()(std::string_view a, std::string_view b) const noexcept
{
    const auto common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (upper(a[i]) != upper(b[i]))
            return upper(a[i]) < upper(b[i]);
    return a.size() < b.size();
}

void tag_invoke(const json::value_from_tag&, json::value& out, const Region& region)
{
    out = json::object{{"start", region.start}, {"end", region.end}};
}

void tag_invoke(const json::value_from_tag&, json::value& out, const FileMetadatum_t& datum)
{
    // Each alternative is written by hand: a generic conversion of the region
    // list would find this very overload again through the variant.
    if (const auto* number = std::get_if<std::uint64_t>(&datum))
        out = *number;
    else if (const auto* text = std::get_if<std::string>(&datum))
        out = json::string(*text);
    else
    {
        json::array regions;
        for (const auto& region : std::get<std::vector<Region>>(datum))
            regions.push_back(json::value_from(region));
        out = std::move(regions);
    }
}
} // namespace detail

namespace
{
bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    const detail::InsensitiveCompare less;
    return a.size() == b.size() && !less(a, b) && !less(b, a);
}

std::string extensionOf(const fs::path& p) { return p.filename().extension().string(); }

MetadataReaderMap audioReaders()
{
    return {{".wav", &AudioMetaExtraction<WavDecoderFactory>::process},
            {".flac", &AudioMetaExtraction<FlacDecoderFactory>::process}};
}

// The entry's type following links; none (status_error) when it cannot be told.
fs::file_type typeOf(const fs::directory_entry& entry)
{
    boost::system::error_code error;
    const auto status = entry.status(error);
    return error ? fs::status_error : status.type();
}

std::vector<json::value> scanFolderImpl(const fs::path& root, const std::vector<std::string>& extensions,
                                        bool includeFolders, std::int32_t depth, const PathMapper& mapper,
                                        std::string_view formatWord, const CancelPredicate& cancel,
                                        const MetadataReaderMap& readers)
{
    std::vector<json::value> entries;
    if (cancel())
        return {};
    try
    {
        for (fs::recursive_directory_iterator walk(root), end; walk != end && !cancel(); ++walk)
        {
            const auto& entry = *walk;
            const auto type = typeOf(entry);
            const char* kind = nullptr;
            if (type == fs::regular_file)
            {
                const auto extension = extensionOf(entry.path());
                if (std::any_of(extensions.begin(), extensions.end(),
                                [&](const std::string& wanted) { return equalIgnoringCase(extension, wanted); }))
                    kind = "file";
            }
            if (!kind && includeFolders && type == fs::directory_file)
                kind = "folder";
            if (kind)
            {
                json::object object;
                object["path"] = mapper(entry.path());
                object["type"] = kind;
                object["depth"] = walk.depth();
                object["format"] = formatWord;
                const auto metadata = applyMetadataReader(readers, entry.path());
                if (!metadata.empty())
                    object["meta"] = json::value_from(metadata);
                entries.emplace_back(std::move(object));
            }
            if (depth != -1 && walk.depth() >= depth)
                walk.disable_recursion_pending();
        }
    }
    catch (const std::exception&)
    {
        // The walk ends here; what was collected is still the answer.
    }
    if (cancel())
        return {};
    std::sort(entries.begin(), entries.end(), [](const json::value& a, const json::value& b) {
        return a.as_object().at("path").as_string() < b.as_object().at("path").as_string();
    });
    if (cancel())
        return {};
    return entries;
}
} // namespace

Codecs::WavDecoder WavDecoderFactory::open(const fs::path& p)
{
    return Codecs::openWavFileDecoder(p, Codecs::WavDecoder::OpenWithMetadata);
}
Codecs::FlacDecoder FlacDecoderFactory::open(const fs::path& p)
{
    return Codecs::openFlacFileDecoder(p, Codecs::FlacDecoder::OpenWithMetadata);
}

template <class DecoderFactory>
FileMetadata AudioMetaExtraction<DecoderFactory>::process(const fs::path& p)
{
    FileMetadata metadata;
    try
    {
        const auto decoder = DecoderFactory::open(p);
        metadata.emplace("samplerate", std::uint64_t{decoder.samplerate()});
        metadata.emplace("channels", std::uint64_t{decoder.channels()});
        metadata.emplace("frames", std::uint64_t{decoder.frames()});
        std::vector<detail::Region> regions;
        for (std::size_t i = 0; i < decoder.numberOfLoops(); ++i)
            if (const auto loop = decoder.getLoop(i))
                regions.push_back({loop->first, loop->second});
        if (!regions.empty())
            metadata.emplace("regions", std::move(regions));
        if (const auto note = decoder.getRootNote())
            metadata.emplace("root_note", std::uint64_t{*note});
    }
    catch (const std::exception&)
    {
    }
    return metadata;
}

template struct AudioMetaExtraction<WavDecoderFactory>;
template struct AudioMetaExtraction<FlacDecoderFactory>;

FileMetadata applyMetadataReader(const MetadataReaderMap& readers, const fs::path& p)
{
    const auto reader = readers.find(extensionOf(p));
    return reader == readers.end() ? FileMetadata{} : reader->second(p);
}

std::vector<json::value> scanFolder(std::string_view root, std::vector<std::string> extensions, bool includeFolders,
                                    std::int32_t depth, FolderScanResultFormat format, const CancelPredicate& cancel)
{
    const auto rootPath = IOAbstraction::Filesystem::pathFromUtf8String(root);
    switch (format)
    {
    case FolderScanResultFormat::relative:
        return scanFolderImpl(
            rootPath, extensions, includeFolders, depth,
            [&](const fs::path& p) { return Uri::Uri::toUri(p.lexically_relative(rootPath)); }, "relative", cancel,
            audioReaders());
    case FolderScanResultFormat::absolute:
        return scanFolderImpl(
            rootPath, extensions, includeFolders, depth,
            [](const fs::path& p) { return IOAbstraction::Filesystem::pathAsUtf8String(p); }, "absolute", cancel,
            audioReaders());
    }
    throw std::invalid_argument("invalid result format!");
}

std::vector<json::value> scanFolder(const fs::path& root, std::vector<std::string> extensions, bool includeFolders,
                                    std::int32_t depth, const PathMapper& mapper, std::string_view formatWord,
                                    const CancelPredicate& cancel)
{
    return scanFolderImpl(root, extensions, includeFolders, depth, mapper, formatWord, cancel, audioReaders());
}
} // namespace Vesk::Frontend::ScanService
