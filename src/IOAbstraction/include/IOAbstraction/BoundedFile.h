#pragma once

// Reading a small file that a user or an installer may replace by anything
// (settings, preferences, key tables): only a regular file of at most a given
// size is read. The path is opened without blocking, so a FIFO or a device
// never holds the caller, and the checks run on the opened descriptor, so the
// file checked is the file read.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Vesk::IOAbstraction::Filesystem
{
class BoundedFile
{
public:
    enum class Refusal
    {
        None,
        Missing,      // nothing at the path (ENOENT)
        CannotOpen,   // any other error of open(2) or fstat(2)
        SymbolicLink, // the path is a link and links are refused
        NotRegular,   // a FIFO, a device, a folder, a socket
        TooLarge,     // more than the bound, when opened or while read
        ReadFailed,
    };
    enum class Links
    {
        Follow,
        Refuse,
    };

    BoundedFile(const boost::filesystem::path& file, std::size_t maxBytes, Links links = Links::Follow);
    ~BoundedFile();
    BoundedFile(const BoundedFile&) = delete;
    BoundedFile& operator=(const BoundedFile&) = delete;

    Refusal refusal() const noexcept { return refusal_; }
    // Why the file is refused, for a log line: "not a regular file", "larger
    // than 1048576 bytes", or the system's text for the error.
    std::string reason() const;
    // The opened descriptor's status (set unless Missing, CannotOpen or SymbolicLink).
    const struct stat& status() const noexcept { return status_; }

    // The whole file, or nothing when it is refused; a file that grows past
    // the bound while it is read becomes TooLarge. At most the bound + 1
    // bytes are read.
    std::optional<std::string> readAll();
    // Fills `buffer` from the current position, stopping early only at the
    // end of the file; nothing (ReadFailed) on a read error.
    std::optional<std::size_t> read(char* buffer, std::size_t size);

private:
    int fd_ = -1;
    std::size_t maxBytes_;
    Refusal refusal_ = Refusal::None;
    int error_ = 0;
    struct stat status_
    {
    };
};
} // namespace Vesk::IOAbstraction::Filesystem
