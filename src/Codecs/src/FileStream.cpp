#include "FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace Vesk::Codecs::detail
{
namespace
{
// A file read with pread(2) through one cached block: the decoders walk their
// headers with many small seeks and reads, which a file stream turns into a
// system call each. Seeks only move the position; a read that the block does
// not hold refills it from there, and a read of a block or more goes straight
// to the file.
class FileReader final : public Streams::SeekableIStream::SeekableIStreamConcept
{
public:
    explicit FileReader(const boost::filesystem::path& path)
        : descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat status{};
        if (descriptor >= 0 && ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode))
            length = status.st_size;
        else if (descriptor >= 0)
            length = -1; // not a regular file: its size is whatever can be read
    }
    ~FileReader() override
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    std::size_t read_(char* buffer, std::size_t count) override
    {
        std::size_t done = 0;
        while (done < count && descriptor >= 0)
        {
            if (position >= blockStart && position < blockStart + static_cast<long long>(blockLength))
            {
                const auto offset = static_cast<std::size_t>(position - blockStart);
                const auto n = std::min(count - done, blockLength - offset);
                std::memcpy(buffer + done, block.data() + offset, n);
                done += n;
                position += static_cast<long long>(n);
                continue;
            }
            if (count - done >= blockSize)
            {
                const auto n = readAt(buffer + done, count - done, position);
                if (n == 0)
                    break;
                done += n;
                position += static_cast<long long>(n);
                continue;
            }
            block.resize(blockSize);
            blockStart = position;
            blockLength = readAt(block.data(), blockSize, position);
            if (blockLength == 0)
                break;
        }
        return done;
    }

    bool seek_(long long offset, std::ios_base::seekdir direction) override
    {
        long long base = 0;
        if (direction == std::ios_base::cur)
            base = position;
        else if (direction == std::ios_base::end)
            base = size_();
        if (descriptor < 0 || base + offset < 0)
            return false;
        position = base + offset;
        return true;
    }

    long long tell_() override { return descriptor < 0 ? -1 : position; }

    long long size_() override
    {
        if (length >= 0 || descriptor < 0)
            return std::max<long long>(length, 0);
        const auto end = ::lseek(descriptor, 0, SEEK_END);
        return end < 0 ? 0 : end;
    }

private:
    static constexpr std::size_t blockSize = 16384;

    std::size_t readAt(char* buffer, std::size_t count, long long at)
    {
        std::size_t done = 0;
        while (done < count)
        {
            const auto n = ::pread(descriptor, buffer + done, count - done, static_cast<off_t>(at) + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    int descriptor;
    long long length = 0;
    long long position = 0;
    std::vector<char> block;
    long long blockStart = 0;
    std::size_t blockLength = 0;
};
} // namespace

Streams::SeekableIStream openFileStream(const boost::filesystem::path& path)
{
    return Streams::SeekableIStream(std::make_unique<FileReader>(path));
}
} // namespace Vesk::Codecs::detail
