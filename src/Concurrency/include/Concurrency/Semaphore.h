#pragma once

#include <semaphore.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace Vesk::concurrency::detail {

// A counting semaphore over POSIX sem_t. GCC 12's std::counting_semaphore can
// lose a wake-up (a waiter may go to sleep on a stale count while a signal is
// available), which would leave a worker asleep for a whole block or hang a
// shutdown. `release` never blocks and takes no lock.
class Semaphore {
public:
    explicit Semaphore(unsigned initial = 0) {
        if (sem_init(&m_Semaphore, 0, initial) != 0)
            throw std::system_error(errno, std::generic_category(), "can't create semaphore");
    }
    ~Semaphore() { sem_destroy(&m_Semaphore); }
    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

    void release(std::ptrdiff_t count = 1) noexcept {
        for (; count > 0; --count)
            sem_post(&m_Semaphore);
    }
    void acquire() noexcept {
        while (sem_wait(&m_Semaphore) != 0 && errno == EINTR) {
        }
    }

private:
    sem_t m_Semaphore;
};

} // namespace Vesk::concurrency::detail
