#pragma once

#include "SampleManagement/SampleLocation.h"
#include "Streams/SeekableIStream.h"

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ios>
#include <memory>
#include <optional>
#include <variant>

namespace Vesk::SampleManagement
{
// A positional (pread) file reader with a 32 KiB window for small reads;
// reads at least as large as the window go straight into the caller's
// memory, and no single system call asks for more than 1 GiB.
class BufferedFileReader
{
public:
    static constexpr std::size_t bufferBytes = 32768;
    static constexpr std::size_t maxBytesPerCall = 1073741824;

    // The dead reader: no buffer, no file, failed; every read delivers 0 bytes.
    BufferedFileReader() noexcept = default;
    // Opens the file read-only; a failed open (or a failed allocation of the
    // window) leaves the reader failed.
    explicit BufferedFileReader(const boost::filesystem::path& path) noexcept;
    BufferedFileReader(BufferedFileReader&& other) noexcept;
    BufferedFileReader& operator=(BufferedFileReader&& other) noexcept;
    BufferedFileReader(const BufferedFileReader&) = delete;
    BufferedFileReader& operator=(const BufferedFileReader&) = delete;
    ~BufferedFileReader();

    std::size_t read(char* buffer, std::size_t count) noexcept;

    std::int64_t fileSize() const noexcept { return fileSize_; }
    std::uint64_t position() const noexcept { return position_; }
    void setPosition(std::uint64_t position) noexcept { position_ = position; }
    std::uint64_t readCalls() const noexcept { return readCalls_; }
    bool failed() const noexcept { return failed_; }

    // The buffered window: the file's bytes [windowOffset, windowOffset +
    // windowLength) as the last refill read them.
    std::uint64_t windowOffset() const noexcept { return windowOffset_; }
    std::uint64_t windowLength() const noexcept { return windowLength_; }
    const std::byte* windowBytes() const noexcept { return buffer_; }
    // The file's bytes [offset, offset + length) (length at most the
    // window's size) from the window, refilled at `offset` by one read when
    // it does not hold them; null when the file does not give them. Leaves
    // the position alone.
    const std::byte* bytesAt(std::uint64_t offset, std::size_t length) noexcept;

private:
    void close() noexcept;

    std::byte* buffer_ = nullptr;
    int descriptor_ = -1;
    std::int64_t fileSize_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t windowOffset_ = 0;
    std::uint64_t windowLength_ = 0;
    std::uint64_t readCalls_ = 0;
    bool failed_ = true;
};

namespace loader_detail
{
// The operating-system calls of the loader stream; tests replace them.
struct FileSystemCalls
{
    ssize_t (*pread)(int descriptor, void* buffer, std::size_t count, off_t offset) = nullptr;
    // The identity of the file the path names; empty when its status is
    // unreadable.
    std::optional<FileIdentity> (*fileIdentity)(const boost::filesystem::path& path) = nullptr;
};
FileSystemCalls defaultFileSystemCalls() noexcept;
// Installs other calls for the whole process; returns the previous ones.
FileSystemCalls setFileSystemCalls(const FileSystemCalls& calls) noexcept;
// The file's identity through the installed calls.
std::optional<FileIdentity> fileIdentity(const boost::filesystem::path& path) noexcept;

// A file stream that can give up its descriptor while keeping its position
// (detach) and opens the file again on the next read or seek. A file whose
// size, device, inode or modification time changed meanwhile is never read
// again through this stream: every later read delivers 0 bytes. When only
// the change time moved, the file's status may have changed alone (mode,
// owner, links, extended attributes, an access time put back), or it may
// have been rewritten in place with its old time stamp put back: the stream
// then reads again what it holds digests of (its head, which the decoder's
// header and a preload come from, and the window it held when it was last
// detached) and goes on only when those bytes are unchanged.
class DetachableIstream
{
public:
    explicit DetachableIstream(boost::filesystem::path path) noexcept;
    // Allocated through the real-time allocator, shared by the loader and the
    // stream model the decoder reads through.
    static std::shared_ptr<DetachableIstream> create(boost::filesystem::path path);

    std::size_t read(char* buffer, std::size_t count) noexcept;
    bool seek(long long offset, std::ios_base::seekdir direction) noexcept;
    long long tell() const noexcept;
    long long size() const noexcept { return size_; }

    void detach() noexcept;
    bool isAttached() const noexcept { return std::holds_alternative<BufferedFileReader>(state_); }
    bool isInvalidated() const noexcept { return invalidated_; }
    // The attached reader, or null while detached.
    const BufferedFileReader* reader() const noexcept { return std::get_if<BufferedFileReader>(&state_); }

private:
    // Where bytes the stream read lie in the file, and their digest.
    struct HeldBytes
    {
        std::uint64_t offset = 0;
        std::size_t length = 0;
        std::uint64_t digest = 0;
        friend bool operator==(const HeldBytes&, const HeldBytes&) = default;
    };
    static std::optional<HeldBytes> windowOf(const BufferedFileReader& reader) noexcept;
    static bool stillHolds(BufferedFileReader& reader, const std::optional<HeldBytes>& held) noexcept;

    void reattachIfDetached() noexcept;
    // Whether the reopened file is the version this stream read.
    bool isTheVersionRead(BufferedFileReader& reader, const std::optional<FileIdentity>& identity) noexcept;

    boost::filesystem::path path_;
    std::int64_t size_ = 0;
    std::optional<FileIdentity> identity_; // empty when it could not be read
    bool invalidated_ = false;
    std::variant<std::int64_t, BufferedFileReader> state_;
    std::optional<HeldBytes> head_;     // the first window read at offset 0
    std::optional<HeldBytes> lastRead_; // the window held at the last detach
};

using DetachableIstreamHandle = std::shared_ptr<DetachableIstream>;

// The stream as a decoder's input; the model shares the handle.
Streams::SeekableIStream makeSeekableIStream(DetachableIstreamHandle handle);
} // namespace loader_detail
} // namespace Vesk::SampleManagement
