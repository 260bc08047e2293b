/*
 * Lists the wanted files, and on request the folders, below a root as JSON objects sorted by their
 * mapped path text. The scanFolder overloads choose a path mapper and a format word for
 * scanFolderImpl, which pulls entries from Walk one at a time, filters them by extension, adds
 * metadata from the reader for that extension and decides which folders to enter. Walk keeps a
 * stack of open directories, so enter has to follow the next call that yielded the folder. Trouble
 * during the walk shortens the result instead of raising an error, while cancellation empties it.
 */
#include "Application/ScanService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// Folds ASCII letters only and ignores the locale: 'c' (99) becomes 67, while bytes from 128 up,
// such as those of UTF-8 letters, pass unchanged.
unsigned char upper(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}
} // namespace

// The first folded byte that differs decides, else the length, so ".wav" ties with ".WAV" and
// sorts before ".wave". This must stay a strict weak ordering, because equalIgnoringCase derives
// equality from it.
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
// Two texts are equal when neither sorts before the other; the size test only saves work, since
// the ordering already tells lengths apart.
bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    const detail::InsensitiveCompare less;
    return a.size() == b.size() && !less(a, b) && !less(b, a);
}

// A wanted extension without an entry here is still listed, only without "meta".
MetadataReaderMap audioReaders()
{
    return {{".wav", &AudioMetaExtraction<WavDecoderFactory>::process},
            {".flac", &AudioMetaExtraction<FlacDecoderFactory>::process}};
}

// The extension of a file name by the version-3 rules: from its last dot, the
// dot included; none for "." and "..".
std::string_view extensionOfName(std::string_view name)
{
    if (name == "." || name == "..")
        return {};
    // "take.001.WAV" gives ".WAV", ".wav" gives itself, "loop.wav." gives "." and "noext" gives
    // the empty text. The result is a view into the given name and must not outlive it.
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// An entry whose status cannot be read, such as a dangling link, stays none; devices, pipes and
// sockets are other. Neither of the two is listed or entered.
enum class Kind
{
    none,
    file,
    folder,
    other
};

Kind kindOf(const struct stat& status)
{
    return S_ISREG(status.st_mode) ? Kind::file : S_ISDIR(status.st_mode) ? Kind::folder : Kind::other;
}

// A depth-first walk below a folder over directory descriptors: every entry
// follows its folder, siblings come in the order the file system gives them, a
// link to a folder is yielded but never entered, and a folder that cannot be
// opened ends the walk (as an error does).
class Walk
{
public:
    // A root that cannot be opened leaves the stack empty, so the first next returns false and the
    // scan finds nothing. A root already ending in "/" gets no second one.
    explicit Walk(const std::string& root)
    {
        if (DIR* dir = ::opendir(root.c_str()))
            frames.push_back({dir, root.empty() || root.back() == '/' ? root : root + "/"});
    }
    ~Walk() { end(); }
    // The frames own their directory streams, and a copy would close them twice.
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    struct Entry
    {
        std::string path;
        // This views the tail of path, so it is valid only until path changes and does not survive
        // copying the Entry.
        std::string_view name;
        Kind kind = Kind::none; // links followed
        bool isLink = false;
        int depth = 0;
    };

    // The next entry; false at the end of the walk.
    bool next(Entry& entry)
    {
        while (!frames.empty())
        {
            auto& frame = frames.back();
            // readdir returns null both at the end and on an error; only an errno cleared
            // beforehand tells the two apart.
            errno = 0;
            const dirent* item = ::readdir(frame.dir);
            if (!item)
            {
                if (errno != 0)
                {
                    end(); // a folder that cannot be read ends the walk
                    return false;
                }
                ::closedir(frame.dir);
                // The frame reference dangles from here on, so the loop fetches the top of the
                // stack afresh.
                frames.pop_back();
                continue;
            }
            const std::string_view name(item->d_name);
            if (name == "." || name == "..")
                continue;
            entry.path = frame.prefix;
            entry.path += name;
            // The name is taken from the entry's own path because the next readdir may overwrite
            // the buffer behind item.
            entry.name = std::string_view(entry.path).substr(frame.prefix.size());
            // Children of the root have depth 0: with the root and one sub-folder open, two frames
            // give depth 1.
            entry.depth = static_cast<int>(frames.size()) - 1;
            classify(::dirfd(frame.dir), item, entry);
            return true;
        }
        return false;
    }

    // Enters the entry just yielded; false when it cannot be opened, which ends the walk.
    bool enter(const Entry& entry)
    {
        // Opening relative to the top frame is right only while that frame is the entry's parent,
        // so no other next may come in between. O_NOFOLLOW makes the open fail if a link has taken
        // the folder's place since it was classified.
        const int fd = ::openat(::dirfd(frames.back().dir), std::string(entry.name).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!dir)
        {
            // On success fdopendir takes over the descriptor; only when it fails is closing still
            // due here.
            if (fd >= 0)
                ::close(fd);
            end();
            return false;
        }
        frames.push_back({dir, entry.path + "/"});
        return true;
    }

private:
    void end()
    {
        for (auto& frame : frames)
            ::closedir(frame.dir);
        // Clearing the stack makes a later call, such as the one in the destructor, close nothing
        // twice.
        frames.clear();
    }

    static void classify(int folder, const dirent* item, Entry& entry)
    {
        // Both fields are set on every call, because the caller reuses one Entry and old values
        // would show through.
        entry.isLink = item->d_type == DT_LNK;
        entry.kind = item->d_type == DT_REG ? Kind::file : item->d_type == DT_DIR ? Kind::folder : Kind::none;
        if (item->d_type == DT_REG || item->d_type == DT_DIR)
            return;
        struct stat status{};
        if (item->d_type == DT_UNKNOWN)
        {
            // Some file systems report no type, so the entry itself is examined first to learn
            // whether it is a link.
            if (::fstatat(folder, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            entry.isLink = S_ISLNK(status.st_mode);
            if (!entry.isLink)
            {
                entry.kind = kindOf(status);
                return;
            }
        }
        // Flags of 0 follow the link, so a link to a file counts as a file; if the target is gone,
        // kind remains none.
        if (::fstatat(folder, item->d_name, &status, 0) == 0)
            entry.kind = kindOf(status);
    }

    struct Frame
    {
        DIR* dir;
        std::string prefix; // the folder's path text and a "/"
    };
    std::vector<Frame> frames;
};

std::vector<json::value> scanFolderImpl(const fs::path& root, const std::vector<std::string>& extensions,
                                        bool includeFolders, std::int32_t depth, const PathMapper& mapper,
                                        std::string_view formatWord, const CancelPredicate& cancel,
                                        const MetadataReaderMap& readers)
{
    if (cancel())
        return {};
    // Each entry with its path text, the sort key.
    std::vector<std::pair<std::string, json::object>> entries;
    try
    {
        Walk walk(IOAbstraction::Filesystem::pathAsUtf8String(root));
        Walk::Entry entry;
        // The predicate is asked once per yielded entry, before that entry is handled.
        while (walk.next(entry) && !cancel())
        {
            const char* kind = nullptr;
            const auto extension = extensionOfName(entry.name);
            if (entry.kind == Kind::file &&
                std::any_of(extensions.begin(), extensions.end(),
                            [&](const std::string& wanted) { return equalIgnoringCase(extension, wanted); }))
                kind = "file";
            if (!kind && includeFolders && entry.kind == Kind::folder)
                kind = "folder";
            if (kind)
            {
                const fs::path path(entry.path);
                auto text = mapper(path);
                json::object object;
                object.reserve(5);
                // The text is copied here because it is moved into the sort key below.
                object.emplace("path", text);
                object.emplace("type", kind);
                object.emplace("depth", entry.depth);
                object.emplace("format", formatWord);
                if (const auto reader = readers.find(std::string(extension)); reader != readers.end())
                    if (const auto metadata = reader->second(path); !metadata.empty())
                        object.emplace("meta", json::value_from(metadata));
                entries.emplace_back(std::move(text), std::move(object));
            }
            // A depth of 1 enters "sub" (0) but only lists "sub/sub2" (1). Negative values other
            // than -1 hold every folder, just as 0 does.
            const bool held = depth != -1 && entry.depth >= depth;
            // The folder was recorded above, so one that cannot be opened still appears in the
            // result.
            if (entry.kind == Kind::folder && !entry.isLink && !held && !walk.enter(entry))
                break;
        }
    }
    catch (const std::exception&)
    {
        // The walk ends here; what was collected is still the answer.
    }
    // Asking again discards what a cancelled loop collected, which relies on the predicate staying
    // true once it has turned true.
    if (cancel())
        return {};
    // The key is the mapped text, not the path on disk, and std::string compares bytes as
    // unsigned.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (cancel())
        return {};
    std::vector<json::value> sorted;
    sorted.reserve(entries.size());
    for (auto& entry : entries)
        sorted.emplace_back(std::move(entry.second));
    return sorted;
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

// Fields are added one by one, so an exception midway leaves those already read; a file that
// cannot be opened gives an empty result, and the scan then omits "meta".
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
        // Loops that getLoop does not deliver are skipped, so there can be fewer regions than
        // numberOfLoops says.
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

// The template's body is visible only in this source file, so both versions are instantiated here
// for other users to link against.
template struct AudioMetaExtraction<WavDecoderFactory>;
template struct AudioMetaExtraction<FlacDecoderFactory>;

// Uses the same extension rule as the scan; a name without a matching reader gives empty metadata.
FileMetadata applyMetadataReader(const MetadataReaderMap& readers, const fs::path& p)
{
    const auto reader = readers.find(std::string(extensionOfName(p.filename().string())));
    return reader == readers.end() ? FileMetadata{} : reader->second(p);
}

// An unknown format throws before the predicate is asked or the folder opened.
std::vector<json::value> scanFolder(std::string_view root, std::vector<std::string> extensions, bool includeFolders,
                                    std::int32_t depth, FolderScanResultFormat format, const CancelPredicate& cancel)
{
    const auto rootPath = IOAbstraction::Filesystem::pathFromUtf8String(root);
    switch (format)
    {
    case FolderScanResultFormat::relative:
        // The root is stripped and the rest encoded, so "Snare 01.wav" is reported, and sorted, as
        // "Snare%2001.wav".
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

// The mapper shapes both the reported path and the sort order; formatWord is only copied into each
// object.
std::vector<json::value> scanFolder(const fs::path& root, std::vector<std::string> extensions, bool includeFolders,
                                    std::int32_t depth, const PathMapper& mapper, std::string_view formatWord,
                                    const CancelPredicate& cancel)
{
    return scanFolderImpl(root, extensions, includeFolders, depth, mapper, formatWord, cancel, audioReaders());
}
} // namespace Vesk::Frontend::ScanService
