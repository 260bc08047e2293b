#pragma once

#include "Concurrency/FloatingPointMode.h"
#include "Concurrency/Realtime.h"
#include "Concurrency/Semaphore.h"
#include "Concurrency/Workgroup.h"

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Vesk::Engine::detail {

// The initialiser factory of the engine's parallel processing.
struct RealtimeThreadInitialiserFactory {
    std::uint64_t periodNanos = 0;
    std::optional<concurrency::Workgroup> workgroup;
};

// The per-thread token of the engine's worker threads.
struct ThreadToken {
    std::optional<concurrency::Workgroup> workgroup;
    std::optional<concurrency::WorkgroupToken> token;
    /// The host thread's scheduling the worker last took on.
    std::optional<concurrency::ThreadScheduling> hostScheduling;
};

} // namespace Vesk::Engine::detail

namespace Vesk::concurrency {

// What each new worker starts from: its real-time period and, optionally,
// the host's audio workgroup to join.
template <typename Factory>
concept ThreadInitialiserFactory = requires(Factory const& f) {
    { f.periodNanos } -> std::convertible_to<std::uint64_t>;
    { f.workgroup } -> std::convertible_to<std::optional<Workgroup>>;
};

// A worker's own token, passed to every work call: its copy of the
// workgroup and its membership in it.
template <typename Token>
concept WorkerThreadToken = std::default_initializable<Token> && requires(Token& t) {
    { t.workgroup } -> std::convertible_to<std::optional<Workgroup>&>;
    { t.token } -> std::convertible_to<std::optional<WorkgroupToken>&>;
};

// A small pool of worker threads that sleep on a semaphore and run one work
// call per wake-up. The audio thread wakes workers with one atomic operation
// and one semaphore signal each, without locks. `shutdown` belongs to the
// owning (message) thread and waits for work in flight.
class WorkerThreadPool {
public:
    // Starts `threadCount` workers. Each makes itself real-time for the
    // factory's period, joins the factory's workgroup when there is one, and
    // then calls `work(index, token)` once per wake-up, with flush-to-zero
    // and denormals-are-zero on.
    // The token type is the engine's unless a tag names another.
    template <ThreadInitialiserFactory Factory, typename Work, WorkerThreadToken Token = Engine::detail::ThreadToken>
        requires std::invocable<Work&, std::size_t, Token&>
    WorkerThreadPool(std::size_t threadCount, Work work, Factory const& factory,
                     std::in_place_type_t<Token> = std::in_place_type<Token>) {
        m_Threads.reserve(threadCount);
        try {
            for (std::size_t i = 0; i < threadCount; ++i)
                m_Threads.emplace_back([this, i, work, factory]() mutable { run<Token>(i, work, factory); });
        } catch (...) {
            m_ThreadCount = m_Threads.size();
            shutdown();
            throw;
        }
        m_ThreadCount = threadCount;
    }

    WorkerThreadPool(WorkerThreadPool const&) = delete;
    WorkerThreadPool& operator=(WorkerThreadPool const&) = delete;
    ~WorkerThreadPool();

    // Wakes up to `n` workers: each raise of the pending wake-ups (only while
    // they are below the thread count) signals the semaphore once. Returns the
    // number of raises. Lock-free; safe on the audio thread.
    std::size_t wake(std::size_t n) noexcept;

    // Stops every worker: wakes each sleeper once, waits for calls in flight
    // and joins the threads. A second call finds nothing to do.
    void shutdown();

    std::size_t threadCount() const noexcept { return m_ThreadCount; }
    std::int64_t pendingWakeUps() const noexcept { return m_Pending.load(); }

private:
    template <typename Token, typename Work, typename Factory>
    void run(std::size_t index, Work& work, Factory const& factory) {
        this_thread::setAsRealtime(std::chrono::nanoseconds(static_cast<std::int64_t>(factory.periodNanos)));
        Token token{};
        if (factory.workgroup) {
            token.workgroup = *factory.workgroup;
            try {
                token.token = token.workgroup->makeToken();
                token.workgroup->join(*token.token);
            } catch (std::exception const& e) {
                // The worker still works, only outside the workgroup.
                token.token.reset();
                reportJoinFailure(e);
            }
        }
        while (!m_Stop.load()) {
            m_Semaphore.acquire();
            m_Pending.fetch_sub(1);
            if (m_Stop.load())
                break;
            ScopedFlushDenormals const flush;
            work(index, token);
        }
    }

    static void reportJoinFailure(std::exception const& e);

    std::atomic<bool> m_Stop{false};
    std::size_t m_ThreadCount = 0;
    std::atomic<std::int64_t> m_Pending{0};
    detail::Semaphore m_Semaphore{0};
    std::vector<std::thread> m_Threads;
};

} // namespace Vesk::concurrency
