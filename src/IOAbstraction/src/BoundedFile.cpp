/*
 * Opens the path once, judges the resulting descriptor, and hands out bytes only while no refusal
 * is recorded. refusal_ is the state every step shares: the constructor sets it from open and
 * fstat, read() adds ReadFailed and readAll() adds TooLarge, and once it is set both readers
 * return nothing. readAll() goes through read(), so interrupted calls and errors are handled in
 * one place. A refused file keeps its descriptor until destruction.
 */
#include "IOAbstraction/BoundedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Vesk::IOAbstraction::Filesystem
{
BoundedFile::BoundedFile(const boost::filesystem::path& file, std::size_t maxBytes, Links links)
    : maxBytes_(maxBytes)
{
    // Without O_NONBLOCK, opening a FIFO for reading waits for a writer. The flag changes nothing
    // for reads of a regular file.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    fd_ = ::open(file.c_str(), flags);
    if (fd_ < 0)
    {
        error_ = errno;
        // ELOOP means a refused link only under O_NOFOLLOW; when links are followed it reports a
        // chain that cannot be resolved, hence CannotOpen.
        refusal_ = error_ == ENOENT                                ? Refusal::Missing
                   : links == Links::Refuse && error_ == ELOOP ? Refusal::SymbolicLink
                                                                   : Refusal::CannotOpen;
        return;
    }
    if (::fstat(fd_, &status_) != 0)
    {
        error_ = errno;
        refusal_ = Refusal::CannotOpen;
    }
    else if (!S_ISREG(status_.st_mode))
        refusal_ = Refusal::NotRegular;
    else if (static_cast<unsigned long long>(status_.st_size) > maxBytes_)
        refusal_ = Refusal::TooLarge;
}

BoundedFile::~BoundedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string BoundedFile::reason() const
{
    switch (refusal_)
    {
    case Refusal::None:
        return {};
    case Refusal::SymbolicLink:
        return "a symbolic link";
    case Refusal::NotRegular:
        return "not a regular file";
    case Refusal::TooLarge:
        return "larger than " + std::to_string(maxBytes_) + " bytes";
    case Refusal::Missing:
    case Refusal::CannotOpen:
    case Refusal::ReadFailed:
        break;
    }
    return std::generic_category().message(error_);
}

std::optional<std::size_t> BoundedFile::read(char* buffer, std::size_t size)
{
    if (refusal_ != Refusal::None)
        return std::nullopt;
    std::size_t filled = 0;
    while (filled < size)
    {
        const auto got = ::read(fd_, buffer + filled, size - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error_ = errno;
            refusal_ = Refusal::ReadFailed;
            return std::nullopt;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

std::optional<std::string> BoundedFile::readAll()
{
    if (refusal_ != Refusal::None)
        return std::nullopt;
    // The size seen at opening is where reading starts, not a promise: the
    // file may change meanwhile, and a file that reports no size may still
    // hold bytes. One byte more than expected tells whether there is more.
    std::string text(std::min(static_cast<std::size_t>(status_.st_size), maxBytes_) + 1, '\0');
    // With a bound of 1000, a 5-byte file gets a 6-byte buffer. Filling all 6 means the file grew,
    // so the buffer becomes 1001 bytes; filling those too means TooLarge.
    std::size_t filled = 0;
    for (;;)
    {
        const auto got = read(text.data() + filled, text.size() - filled);
        if (!got)
            return std::nullopt;
        filled += *got;
        // read() comes back short only at the end of the file, so a gap here proves that
        // everything was read.
        if (filled < text.size())
            break;
        if (text.size() > maxBytes_)
        {
            refusal_ = Refusal::TooLarge;
            return std::nullopt;
        }
        text.resize(maxBytes_ + 1);
    }
    text.resize(filled);
    return text;
}
} // namespace Vesk::IOAbstraction::Filesystem
