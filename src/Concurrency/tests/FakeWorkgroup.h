/*
 * Plays the part of an operating system's workgroup, with a shared state that counts present
 * members and all joins so far. Joining hands that state to a token, and the token gives its
 * membership back on reset, on destruction or when another token is moved into it.
 */
#pragma once

#include <atomic>
#include <memory>

namespace Vesk::concurrency::testing {

// A valid workgroup of a pretend operating system: it counts its members.
// Members join from worker threads while a test watches.
struct FakeState {
    std::atomic<int> members{0};
    std::atomic<int> joins{0};
};

struct FakeToken {
    std::shared_ptr<FakeState> joined;

    FakeToken() = default;
    // The moved pointer leaves the source empty, so its destructor doesn't count the member down
    // again.
    FakeToken(FakeToken&&) noexcept = default;
    FakeToken& operator=(FakeToken&& other) noexcept {
        reset();
        joined = std::move(other.joined);
        return *this;
    }
    ~FakeToken() { reset(); }

    void reset() {
        if (joined) {
            --joined->members;
            joined.reset();
        }
    }
    explicit operator bool() const { return joined != nullptr; }
};

struct FakeWorkgroup {
    std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
    int maxThreads = 4;

    void join(FakeToken& token) const {
        // A token that joins twice counts as one member but two joins.
        token.reset();
        token.joined = state;
        ++state->members;
        ++state->joins;
    }
    void reset() { state.reset(); }
    int getMaxParallelThreadCount() const { return maxThreads; }
    explicit operator bool() const { return state != nullptr; }
    bool operator==(FakeWorkgroup const& other) const { return state == other.state; }
};

} // namespace Vesk::concurrency::testing
