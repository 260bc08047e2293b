#pragma once

#include <boost/filesystem/path.hpp>

#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Vesk::SampleManagement
{
// Where a sample lives: a file path, or a resource URI that the registry's
// path wrapper resolves to a path before it reaches the loader. Paths order
// before URIs; paths compare as paths, URIs byte-wise.
class SampleLocation
{
public:
    using Value = std::variant<boost::filesystem::path, std::string>;

    SampleLocation() = default;
    static SampleLocation fromFilePath(boost::filesystem::path path) { return SampleLocation(Value(std::move(path))); }
    static SampleLocation fromFilePath(const std::string& path)
    {
        return SampleLocation(Value(boost::filesystem::path(path)));
    }
    static SampleLocation fromUri(std::string uri) { return SampleLocation(Value(std::move(uri))); }

    bool isFilePath() const noexcept { return value_.index() == 0; }
    bool isUri() const noexcept { return value_.index() == 1; }
    // The path, or null for a URI.
    const boost::filesystem::path* filePath() const noexcept { return std::get_if<0>(&value_); }
    // The URI, or null for a path.
    const std::string* uri() const noexcept { return std::get_if<1>(&value_); }
    const Value& value() const noexcept { return value_; }

    friend bool operator==(const SampleLocation& a, const SampleLocation& b) { return (a <=> b) == 0; }
    friend std::strong_ordering operator<=>(const SampleLocation& a, const SampleLocation& b)
    {
        if (a.value_.index() != b.value_.index())
            return a.value_.index() <=> b.value_.index();
        if (const auto* path = a.filePath())
            return path->compare(*b.filePath()) <=> 0;
        return a.uri()->compare(*b.uri()) <=> 0;
    }

private:
    explicit SampleLocation(Value value) : value_(std::move(value)) {}
    Value value_;
};

struct ScannedAudioMetadata
{
    // One loop of the "smpl" chunk, start and end as stored.
    struct Region
    {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        friend bool operator==(const Region&, const Region&) = default;
    };

    std::uint64_t frames = 0;
    std::uint32_t channels = 0;
    float sampleRate = 48000.0f;
    std::vector<Region> regions;

    friend bool operator==(const ScannedAudioMetadata&, const ScannedAudioMetadata&) = default;
};

// What tells one version of a file from another. A rewrite within the same
// second, or one that puts the old time stamp back, still changes the size,
// the inode or the change time; times are kept to the nanosecond. A change
// of the file's status alone (mode, owner, links, extended attributes, an
// access time set) moves the change time too: a scan is then made again,
// and a detached stream compares the bytes it read (see DetachableIstream).
struct FileIdentity
{
    struct Time
    {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        friend bool operator==(const Time&, const Time&) = default;
    };

    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    Time modified;
    Time changed;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a scan found; metadata, the modification time (whole seconds) and the
// file's identity are present only with Ok.
struct ScanResult
{
    enum class ResultStatus : std::uint32_t
    {
        Ok = 0,
        NotFound = 1,
        Unsupported = 2,
        ReadError = 3,
    };

    ResultStatus status = ResultStatus::NotFound;
    std::optional<ScannedAudioMetadata> metadata;
    std::optional<std::time_t> lastWriteTime;
    std::optional<FileIdentity> identity = std::nullopt;

    friend bool operator==(const ScanResult&, const ScanResult&) = default;
};
} // namespace Vesk::SampleManagement
