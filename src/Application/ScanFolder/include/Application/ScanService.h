#pragma once

// Lists a folder for the UI's file browser: files chosen by extension and,
// optionally, sub-folders, down to a depth, each as a JSON object with its path
// text, kind and depth, and for WAV and FLAC files the audio facts of their
// headers. The result is sorted by path text. No state survives a call.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "Codecs/FlacDecoder.h"
#include "Codecs/WavDecoder.h"

namespace Vesk::Frontend::ScanService
{
enum class FolderScanResultFormat
{
    relative = 0,
    absolute = 1
};

namespace detail
{
struct Region
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Region&, const Region&) = default;
};

using FileMetadatum_t = std::variant<std::uint64_t, std::string, std::vector<Region>>;

// Orders texts with ASCII letters compared regardless of case (unsigned bytes).
struct InsensitiveCompare
{
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Region& region);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const FileMetadatum_t& datum);
} // namespace detail

using FileMetadata = std::map<std::string, detail::FileMetadatum_t>;
using MetadataReader = std::function<FileMetadata(const boost::filesystem::path&)>;
using MetadataReaderMap = std::map<std::string, MetadataReader, detail::InsensitiveCompare>;
using CancelPredicate = std::function<bool()>;
using PathMapper = std::function<std::string(const boost::filesystem::path&)>;

// Opens a file as WAV or as FLAC with its metadata.
struct WavDecoderFactory
{
    static Codecs::WavDecoder open(const boost::filesystem::path& p);
};
struct FlacDecoderFactory
{
    static Codecs::FlacDecoder open(const boost::filesystem::path& p);
};

// "samplerate", "channels", "frames", the sampler chunk's loops as "regions" and
// its unity note below 128 as "root_note". Never throws a standard exception: a
// file that cannot be opened or read gives what was gathered so far.
template <class DecoderFactory>
struct AudioMetaExtraction
{
    static FileMetadata process(const boost::filesystem::path& p);
};

// The reader for the path's extension (letter case ignored) applied to it, or
// empty metadata when none matches.
FileMetadata applyMetadataReader(const MetadataReaderMap& readers, const boost::filesystem::path& p);

// The root as UTF-8 text. `relative` gives the URI text of each path relative to
// the root, `absolute` the path as walked. A depth of -1 walks without limit;
// n >= 0 lists walk depths 0 to n. Throws std::invalid_argument
// "invalid result format!" for any other format value. A cancelled scan, or a
// root that cannot be walked, gives an empty list.
std::vector<boost::json::value> scanFolder(std::string_view root, std::vector<std::string> extensions,
                                           bool includeFolders, std::int32_t depth, FolderScanResultFormat format,
                                           const CancelPredicate& cancel);

// The same walk with the mapper's text of each walked path and the given format word.
std::vector<boost::json::value> scanFolder(const boost::filesystem::path& root, std::vector<std::string> extensions,
                                           bool includeFolders, std::int32_t depth, const PathMapper& mapper,
                                           std::string_view formatWord, const CancelPredicate& cancel);
} // namespace Vesk::Frontend::ScanService
