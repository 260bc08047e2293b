/*
 * Wakes and stops a pool's threads through one semaphore, with m_Pending raised before each
 * release so that the count already covers a permit when a thread can take it.
 */
#include "Concurrency/WorkerThreadPool.h"

#include "Logging/Logging.h"

namespace Vesk::concurrency {

WorkerThreadPool::~WorkerThreadPool() {
    shutdown(); // an exception here ends the program (noexcept destructor)
}

void WorkerThreadPool::reportJoinFailure(std::exception const& e) {
    VESK_LOG_WARN << "Can't join the audio workgroup: " << e.what();
}

std::size_t WorkerThreadPool::wake(std::size_t n) noexcept {
    auto const limit = static_cast<std::int64_t>(m_ThreadCount);
    std::size_t raised = 0;
    std::int64_t pending = m_Pending.load();
    // A failed exchange reloads pending, so the limit is tested anew. With 2 threads and 1
    // pending, wake(5) raises one if nothing else changes the count.
    while (raised < n && pending < limit) {
        if (m_Pending.compare_exchange_weak(pending, pending + 1)) {
            m_Semaphore.release();
            ++raised;
            ++pending;
        }
    }
    return raised;
}

void WorkerThreadPool::shutdown() {
    // Set before the release, so that the threads woken below can find it.
    m_Stop.exchange(true);
    m_Pending.fetch_add(static_cast<std::int64_t>(m_ThreadCount));
    m_Semaphore.release(static_cast<std::ptrdiff_t>(m_ThreadCount));
    for (auto& thread : m_Threads)
        if (thread.joinable())
            thread.join();
    m_Threads.clear();
    m_ThreadCount = 0;
}

} // namespace Vesk::concurrency
