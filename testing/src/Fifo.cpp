#include "Morvel/Testing/Fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <system_error>
#include <thread>

namespace Morvel::Testing
{
Fifo::Fifo(std::filesystem::path path) : path_(std::move(path))
{
    if (::mkfifo(path_.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
    // Open for reading and writing, a FIFO opens at once on Linux; its
    // writing end then keeps any other reader's open from failing or waiting.
    bothEnds_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (bothEnds_ < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path_.string());
}

Fifo::~Fifo()
{
    if (bothEnds_ >= 0)
        ::close(bothEnds_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

bool Fifo::returnsPromptly(const std::function<void()>& call, std::chrono::milliseconds limit)
{
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(limit) == std::future_status::ready)
    {
        done.get();
        return true;
    }
    // Without a writer, a blocked read sees the end of the FIFO; a reader
    // blocked in opening it is let through by a writer that comes and goes.
    ::close(bothEnds_);
    bothEnds_ = -1;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    {
        const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
    done.get();
    return false;
}
} // namespace Morvel::Testing
