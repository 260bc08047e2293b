#pragma once

// Hands engines from the message thread to the audio thread and back without
// locks: new engines travel through one ring, retired ones through another,
// so that every engine is built and destroyed on the message thread.

#include "Engine/Processing.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <memory>
#include <set>

namespace Vesk::Utility {

/// Orders unique pointers by address; also finds an entry from a raw pointer.
struct unique_ptr_compare {
    using is_transparent = void;
    template <typename T, typename U>
    bool operator()(std::unique_ptr<T> const& a, std::unique_ptr<U> const& b) const noexcept
    {
        return std::less<void const*>{}(a.get(), b.get());
    }
    template <typename T, typename U>
    bool operator()(std::unique_ptr<T> const& a, U const* b) const noexcept
    {
        return std::less<void const*>{}(a.get(), b);
    }
    template <typename T, typename U>
    bool operator()(T const* a, std::unique_ptr<U> const& b) const noexcept
    {
        return std::less<void const*>{}(a, b.get());
    }
};

} // namespace Vesk::Utility

namespace Vesk::Engine {

/// A runnable engine. The plan goes first when it is destroyed (joining its
/// worker), then the automation handle.
struct EngineGraph {
    std::shared_ptr<AutomationProcessorInterface> automation;
    std::unique_ptr<Processing> processing;
};

class GraphExecutor {
public:
    struct QueueNode {
        std::unique_ptr<EngineGraph> engine;
        bool fade = false;
    };

    /// Message thread: `initial` is the engine that renders until another arrives.
    explicit GraphExecutor(std::unique_ptr<EngineGraph> initial);
    ~GraphExecutor();

    GraphExecutor(GraphExecutor const&) = delete;
    GraphExecutor& operator=(GraphExecutor const&) = delete;

    /// While no block runs: destroys every engine and starts over with `engine`.
    void reset(std::unique_ptr<EngineGraph> engine);

    /// Message thread: queues a new engine for the audio thread, which switches
    /// to it at the start of a block (after a fade block when `fade`).
    void pushNextEngine(std::unique_ptr<EngineGraph> engine, bool fade);

    /// Audio thread: switches engines if any are queued and renders one block.
    /// A fading switch gives the outgoing engine one more, muted block, except
    /// offline (`nonRealtime`), where the incoming engine renders at once.
    /// Never waits, allocates, frees or throws.
    void process(std::size_t numFrames, Transport::PlayheadInfo const& playhead, bool nonRealtime) noexcept;

    /// Message thread: destroys the engines the audio thread gave back; true
    /// when it destroyed at least one.
    bool clearDisposalQueue();

    /// Audio thread, between blocks: the running plan joins `workgroup`.
    void updateWorkgroup(concurrency::Workgroup const& workgroup);

    /// Audio thread: true while an outgoing engine renders its fade block,
    /// and after it until the next block starts. The host MIDI and automation
    /// of that block belong to the incoming engine, which renders from the
    /// next block on; an offline render has no fade blocks.
    bool inFadeBlock() const noexcept { return m_fadeBlockDone; }

    /// Whether an engine is current (audio thread, or while no block runs).
    bool hasCurrentEngine() const noexcept { return m_current != nullptr && m_current->engine != nullptr; }
    /// Engines alive: running, queued, parked and retired (message thread).
    std::size_t engineCount() const noexcept { return m_nodes.size(); }

private:
    void disposeOf(QueueNode* node) noexcept;
    void makeCurrent(QueueNode* node) noexcept;
    void renderCurrent(std::size_t numFrames, Transport::PlayheadInfo const& playhead, bool nonRealtime,
                       bool fadeOutBlock = false) noexcept;
    static void mute(QueueNode* node);
    static void unmute(QueueNode* node);

    std::set<std::unique_ptr<QueueNode>, Utility::unique_ptr_compare> m_nodes;
    boost::lockfree::spsc_queue<QueueNode*, boost::lockfree::capacity<8>> m_nextEngines;       // 8 engines (9 slots)
    boost::lockfree::spsc_queue<QueueNode*, boost::lockfree::capacity<10>> m_retiredEngines; // 10 engines (11 slots)
    QueueNode* m_pendingRetired = nullptr;
    QueueNode* m_pendingNext = nullptr;
    QueueNode* m_current = nullptr;
    /// The current engine's plan, kept beside it: a block reaches it without
    /// reading the queue node and the engine first.
    Processing* m_currentPlan = nullptr;
    bool m_fadeBlockDone = false;
};

} // namespace Vesk::Engine
