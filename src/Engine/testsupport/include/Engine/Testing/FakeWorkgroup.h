#pragma once

#include "Concurrency/Workgroup.h"

#include <atomic>
#include <memory>
#include <utility>

namespace Vesk::Engine::Testing {

/// A valid audio workgroup for tests: counts its members and how many
/// threads it allows.
struct FakeWorkgroupState {
    int maxThreads = 2;
    std::atomic<int> members{0};
    std::atomic<int> joins{0};
};

/// The token and the workgroup refer to the state as an operating system's
/// handles do, without reference counting: a copy synchronises nothing, so
/// ThreadSanitizer sees every copy that races with a write. The test keeps
/// the state alive.
struct FakeOsToken {
    FakeWorkgroupState* state = nullptr;
    void reset() noexcept
    {
        if (state != nullptr) {
            state->members.fetch_sub(1);
            state = nullptr;
        }
    }
    explicit operator bool() const noexcept { return state != nullptr; }
    FakeOsToken() = default;
    FakeOsToken(FakeOsToken&& other) noexcept : state(std::exchange(other.state, nullptr)) {}
    FakeOsToken& operator=(FakeOsToken&& other) noexcept
    {
        reset();
        state = std::exchange(other.state, nullptr);
        return *this;
    }
    ~FakeOsToken() { reset(); }
};

struct FakeOsWorkgroup {
    FakeWorkgroupState* state = nullptr;
    void join(FakeOsToken& token) const
    {
        token.reset();
        state->members.fetch_add(1);
        state->joins.fetch_add(1);
        token.state = state;
    }
    void reset() noexcept { state = nullptr; }
    int getMaxParallelThreadCount() const noexcept { return state != nullptr ? state->maxThreads : 0; }
    explicit operator bool() const noexcept { return state != nullptr; }
    bool operator==(FakeOsWorkgroup const& other) const noexcept { return state == other.state; }
};

inline concurrency::Workgroup fakeWorkgroup(std::shared_ptr<FakeWorkgroupState> const& state)
{
    return concurrency::Workgroup::wrap<FakeOsWorkgroup, FakeOsToken>(FakeOsWorkgroup{state.get()});
}

/// A workgroup that allows one thread: plans built with it run without a worker.
inline concurrency::Workgroup singleThreadWorkgroup()
{
    static auto const state = [] {
        auto s = std::make_shared<FakeWorkgroupState>();
        s->maxThreads = 1;
        return s;
    }();
    return fakeWorkgroup(state);
}

} // namespace Vesk::Engine::Testing
