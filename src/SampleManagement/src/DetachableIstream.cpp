/*
 * Reads a file with positional reads through one buffered window, and lets a stream give up its
 * descriptor and buffer between uses. The stream's state is either an open reader or just the
 * saved position: detach goes from the first to the second, and read and seek go back before they
 * do anything else. Going back reopens the path and compares size, identity and, where only the
 * change time moved, digests of bytes read earlier. A mismatch invalidates the stream for good. At
 * the end an adapter offers the stream as a SeekableIStream.
 */
#include "SampleManagement/DetachableIstream.h"

#include "Memory/RtAllocator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

namespace Vesk::SampleManagement
{
namespace loader_detail
{
namespace
{
// Asks by path, not by descriptor, so it describes the file that the name leads to now, which may
// have replaced the one opened earlier.
std::optional<FileIdentity> statIdentity(const boost::filesystem::path& path)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{status.st_dev,
                        status.st_ino,
                        status.st_size,
                        {status.st_mtim.tv_sec, status.st_mtim.tv_nsec},
                        {status.st_ctim.tv_sec, status.st_ctim.tv_nsec}};
}

// Atomic, so that a replacement may be installed while other threads read.
std::atomic<ssize_t (*)(int, void*, std::size_t, off_t)> preadCall{&::pread};
std::atomic<std::optional<FileIdentity> (*)(const boost::filesystem::path&)> fileIdentityCall{&statIdentity};
} // namespace

FileSystemCalls defaultFileSystemCalls() noexcept { return {&::pread, &statIdentity}; }

// Returns the calls that were installed before, so that a caller can put them back. A null member
// selects the default. The two pointers are exchanged one after the other, so a concurrent reader
// may see one new and one old.
FileSystemCalls setFileSystemCalls(const FileSystemCalls& calls) noexcept
{
    const FileSystemCalls defaults = defaultFileSystemCalls();
    return {preadCall.exchange(calls.pread != nullptr ? calls.pread : defaults.pread),
            fileIdentityCall.exchange(calls.fileIdentity != nullptr ? calls.fileIdentity : defaults.fileIdentity)};
}

std::optional<FileIdentity> fileIdentity(const boost::filesystem::path& path) noexcept
{
    return fileIdentityCall.load(std::memory_order_relaxed)(path);
}
} // namespace loader_detail

namespace
{
// One pread, repeated while it is interrupted; every call is counted.
ssize_t positionalRead(int descriptor, void* buffer, std::size_t count, std::uint64_t offset,
                       std::uint64_t& calls) noexcept
{
    // Loaded once, so that repeats after an interruption go to the same function.
    const auto call = loader_detail::preadCall.load(std::memory_order_relaxed);
    for (;;)
    {
        ++calls;
        const ssize_t n = call(descriptor, buffer, count, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// A 64-bit digest of bytes, eight at a time. It tells bytes rewritten in a
// file from the ones read before (a change within one 8-byte word always
// changes it: every step is a bijection of the running value), nothing more.
std::uint64_t digestOf(const std::byte* bytes, std::size_t length) noexcept
{
    const auto mix = [](std::uint64_t digest, std::uint64_t word) {
        return std::rotl(digest ^ (word * 0xff51afd7ed558ccdULL), 29) * 0xc4ceb9fe1a85ec53ULL;
    };
    // The length goes into the start value because the tail is padded with zeros: the single byte
    // 1 and the bytes 1, 0 give the same tail word and differ only here.
    std::uint64_t digest = 0x9e3779b97f4a7c15ULL ^ length;
    std::size_t k = 0;
    for (; k + 8 <= length; k += 8)
    {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + k, 8);
        digest = mix(digest, word);
    }
    std::uint64_t tail = 0;
    // Copies the 0 to 7 bytes left over: of 13 bytes, the loop takes 8 and the tail 5.
    std::memcpy(&tail, bytes + k, length - k);
    digest = mix(digest, tail);
    return digest ^ (digest >> 32);
}
} // namespace

BufferedFileReader::BufferedFileReader(const boost::filesystem::path& path) noexcept
{
    buffer_ = static_cast<std::byte*>(Memory::RawRtAllocator::memalign(16, bufferBytes));
    if (buffer_ == nullptr)
        return;
    std::memset(buffer_, 0, bufferBytes);
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status = {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0)
        return;
    fileSize_ = status.st_size;
    // Reached only with a buffer, an open descriptor and a known size; read() delivers nothing
    // while failed_ is set.
    failed_ = false;
}

// The source is left without buffer or descriptor, so that only one reader closes and frees them,
// and marked failed, so that reading from it gives 0 bytes.
BufferedFileReader::BufferedFileReader(BufferedFileReader&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      fileSize_(std::exchange(other.fileSize_, 0)),
      position_(std::exchange(other.position_, 0)),
      windowOffset_(std::exchange(other.windowOffset_, 0)),
      windowLength_(std::exchange(other.windowLength_, 0)),
      readCalls_(std::exchange(other.readCalls_, 0)),
      failed_(std::exchange(other.failed_, true))
{
}

BufferedFileReader& BufferedFileReader::operator=(BufferedFileReader&& other) noexcept
{
    if (this != &other)
    {
        // Releases this reader's own descriptor and buffer before the new ones overwrite them.
        close();
        buffer_ = std::exchange(other.buffer_, nullptr);
        descriptor_ = std::exchange(other.descriptor_, -1);
        fileSize_ = std::exchange(other.fileSize_, 0);
        position_ = std::exchange(other.position_, 0);
        windowOffset_ = std::exchange(other.windowOffset_, 0);
        windowLength_ = std::exchange(other.windowLength_, 0);
        readCalls_ = std::exchange(other.readCalls_, 0);
        failed_ = std::exchange(other.failed_, true);
    }
    return *this;
}

BufferedFileReader::~BufferedFileReader() { close(); }

void BufferedFileReader::close() noexcept
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    Memory::RawRtAllocator::free(buffer_);
    buffer_ = nullptr;
}

// Serves bytes from the window where it covers the position, and otherwise refills the window or
// reads straight into the caller's memory. The result is smaller than count only at the end of the
// file or on an error; short reads just go round the loop again. With a window of 1000 bytes at
// 4096 and the position at 5000, the first round copies 96 bytes and the next one reads from 5096.
std::size_t BufferedFileReader::read(char* out, std::size_t count) noexcept
{
    if (out == nullptr || count == 0 || descriptor_ < 0 || failed_)
        return 0;
    std::size_t delivered = 0;
    while (delivered < count)
    {
        const std::uint64_t windowEnd = windowOffset_ + windowLength_;
        if (position_ >= windowOffset_ && position_ < windowEnd)
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(windowEnd - position_, count - delivered));
            std::memcpy(out + delivered, buffer_ + (position_ - windowOffset_), n);
            position_ += n;
            delivered += n;
            continue;
        }
        const std::size_t wanted = count - delivered;
        // A small remainder fills the window, so that following small reads need no system call. A
        // remainder of at least a whole buffer skips the window and saves the extra copy.
        if (wanted < bufferBytes)
        {
            const ssize_t n = positionalRead(descriptor_, buffer_, std::min(bufferBytes, maxBytesPerCall), position_,
                                             readCalls_);
            if (n <= 0)
            {
                // An error sticks and makes later reads return 0; the end of the file does not.
                failed_ = n < 0;
                // The window is emptied because the failed refill was aimed at the same buffer.
                windowLength_ = 0;
                break;
            }
            windowOffset_ = position_;
            windowLength_ = static_cast<std::uint64_t>(n);
            continue;
        }
        const ssize_t n =
            positionalRead(descriptor_, out + delivered, std::min(wanted, maxBytesPerCall), position_, readCalls_);
        if (n <= 0)
        {
            failed_ = n < 0;
            break;
        }
        position_ += static_cast<std::uint64_t>(n);
        delivered += static_cast<std::size_t>(n);
    }
    return delivered;
}

// Leaves the position and the failed flag alone but may replace the window, so the returned
// pointer holds only until the next refill. Null means that the bytes could not be had in full.
const std::byte* BufferedFileReader::bytesAt(std::uint64_t offset, std::size_t length) noexcept
{
    if (buffer_ == nullptr || descriptor_ < 0 || length > bufferBytes)
        return nullptr;
    // The whole range must lie in the window: with 4096 bytes held from 0, a request for 200 bytes
    // at 4000 ends at 4200 and reads anew from 4000.
    if (offset < windowOffset_ || offset + length > windowOffset_ + windowLength_)
    {
        const ssize_t n = positionalRead(descriptor_, buffer_, bufferBytes, offset, readCalls_);
        windowOffset_ = offset;
        windowLength_ = n > 0 ? static_cast<std::uint64_t>(n) : 0;
        if (windowLength_ < length)
            return nullptr;
    }
    return buffer_ + (offset - windowOffset_);
}

namespace loader_detail
{
// Opens the file at once, so the first read needs no reattach. The size and identity taken here
// are what later reattaches compare with.
DetachableIstream::DetachableIstream(boost::filesystem::path path) noexcept : path_(std::move(path))
{
    BufferedFileReader reader(path_);
    size_ = reader.fileSize();
    identity_ = fileIdentity(path_);
    state_ = std::move(reader);
}

// The stream and its reference count share one block from the real-time allocator.
std::shared_ptr<DetachableIstream> DetachableIstream::create(boost::filesystem::path path)
{
    return std::allocate_shared<DetachableIstream>(Memory::private_detail::RtAllocator<DetachableIstream>(),
                                                   std::move(path));
}

std::optional<DetachableIstream::HeldBytes> DetachableIstream::windowOf(const BufferedFileReader& reader) noexcept
{
    if (reader.windowLength() == 0 || reader.windowBytes() == nullptr)
        return std::nullopt;
    const auto length = static_cast<std::size_t>(reader.windowLength());
    return HeldBytes{reader.windowOffset(), length, digestOf(reader.windowBytes(), length)};
}

// Nothing recorded counts as unchanged. The check goes through bytesAt, so the reader's position
// survives it.
bool DetachableIstream::stillHolds(BufferedFileReader& reader, const std::optional<HeldBytes>& held) noexcept
{
    if (!held)
        return true;
    const std::byte* bytes = reader.bytesAt(held->offset, held->length);
    return bytes != nullptr && digestOf(bytes, held->length) == held->digest;
}

// Does nothing when already detached. The digest is taken first, because replacing the state
// destroys the reader and its buffer. An empty window keeps the digest of an earlier detach.
void DetachableIstream::detach() noexcept
{
    if (const BufferedFileReader* reader = std::get_if<BufferedFileReader>(&state_))
    {
        // What the decoder read last, so that a reattach can tell a change of
        // the file's status alone from a rewrite.
        if (std::optional<HeldBytes> window = windowOf(*reader))
            lastRead_ = window;
        state_ = static_cast<std::int64_t>(reader->position());
    }
}

bool DetachableIstream::isTheVersionRead(BufferedFileReader& reader,
                                         const std::optional<FileIdentity>& identity) noexcept
{
    if (!identity || !identity_ || *identity == *identity_)
        return true;
    // The old identity with only the change time replaced. After a chmod it equals the new
    // identity and the bytes decide; a different inode, size or modification time fails at once.
    FileIdentity statusChanged = *identity_;
    statusChanged.changed = identity->changed;
    if (*identity != statusChanged)
        return false;
    // Only the change time moved: the bytes read tell a change of status from
    // a rewrite in place with the old time stamp put back.
    if (!stillHolds(reader, head_) || (lastRead_ != head_ && !stillHolds(reader, lastRead_)))
        return false;
    // Adopts the new change time, so that the next reattach matches directly and need not read the
    // bytes again.
    identity_ = identity;
    return true;
}

void DetachableIstream::reattachIfDetached() noexcept
{
    const std::int64_t* saved = std::get_if<std::int64_t>(&state_);
    if (saved == nullptr)
        return;
    // Copied, since each assignment to state_ below ends the life of the value that saved points
    // to.
    const std::int64_t position = *saved;
    if (invalidated_)
    {
        // A reader without a file takes the place of the saved position, because read and seek
        // expect state_ to hold a reader after this call.
        state_ = BufferedFileReader();
        return;
    }
    BufferedFileReader reader(path_);
    const std::optional<FileIdentity> identity = fileIdentity(path_);
    if (reader.fileSize() == size_ && isTheVersionRead(reader, identity))
    {
        if (position >= 0)
            reader.setPosition(static_cast<std::uint64_t>(position));
        state_ = std::move(reader);
        return;
    }
    invalidated_ = true;
    state_ = BufferedFileReader(); // the new reader closes as it goes
}

std::size_t DetachableIstream::read(char* buffer, std::size_t count) noexcept
{
    reattachIfDetached();
    BufferedFileReader& reader = std::get<BufferedFileReader>(state_);
    const std::size_t delivered = reader.read(buffer, count);
    // Records the start of the file once, from the first read that leaves a filled window at
    // offset 0; a later reattach compares it.
    if (!head_ && reader.windowOffset() == 0)
        head_ = windowOf(reader);
    return delivered;
}

bool DetachableIstream::seek(long long offset, std::ios_base::seekdir direction) noexcept
{
    reattachIfDetached();
    BufferedFileReader& reader = std::get<BufferedFileReader>(state_);
    long long base = 0;
    if (direction == std::ios_base::cur)
        base = static_cast<long long>(reader.position());
    else if (direction == std::ios_base::end)
        base = reader.fileSize();
    else if (direction != std::ios_base::beg)
        return false;
    // A sum that overflows or falls below 0 is refused and the position stays. With a size of
    // 1000, an offset of -100 from the end gives 900. A target past the end is accepted, and
    // reading there delivers nothing.
    long long target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        return false;
    reader.setPosition(static_cast<std::uint64_t>(target));
    return true;
}

// Answers from the saved position while detached, so asking does not reopen the file.
long long DetachableIstream::tell() const noexcept
{
    if (const BufferedFileReader* reader = std::get_if<BufferedFileReader>(&state_))
        return static_cast<long long>(reader->position());
    return std::get<std::int64_t>(state_);
}

namespace
{
// Forwards each call to the stream behind the handle, so a detached stream reopens on the next
// read or seek without its user noticing.
class DetachableIstreamModel final : public Streams::SeekableIStream::SeekableIStreamConcept
{
public:
    explicit DetachableIstreamModel(DetachableIstreamHandle handle) noexcept : handle_(std::move(handle)) {}
    std::size_t read_(char* buffer, std::size_t count) override { return handle_->read(buffer, count); }
    bool seek_(long long offset, std::ios_base::seekdir direction) override { return handle_->seek(offset, direction); }
    long long tell_() override { return handle_->tell(); }
    long long size_() override { return handle_->size(); }

private:
    DetachableIstreamHandle handle_;
};
} // namespace

Streams::SeekableIStream makeSeekableIStream(DetachableIstreamHandle handle)
{
    return Streams::SeekableIStream(std::make_unique<DetachableIstreamModel>(std::move(handle)));
}
} // namespace loader_detail
} // namespace Vesk::SampleManagement
