#include "Engine/GraphExecutor.h"

#include "Memory/RtAllocator.h"

namespace Vesk::Engine {

GraphExecutor::GraphExecutor(std::unique_ptr<EngineGraph> initial)
{
    auto node = std::make_unique<QueueNode>(QueueNode{std::move(initial), false});
    makeCurrent(node.get());
    m_nodes.insert(std::move(node));
}

GraphExecutor::~GraphExecutor() = default;

void GraphExecutor::reset(std::unique_ptr<EngineGraph> engine)
{
    QueueNode* ignored = nullptr;
    while (m_nextEngines.pop(ignored)) {
    }
    while (m_retiredEngines.pop(ignored)) {
    }
    m_pendingNext = nullptr;
    m_pendingRetired = nullptr;
    makeCurrent(nullptr);
    m_nodes.clear();
    auto node = std::make_unique<QueueNode>(QueueNode{std::move(engine), false});
    makeCurrent(node.get());
    m_nodes.insert(std::move(node));
}

void GraphExecutor::pushNextEngine(std::unique_ptr<EngineGraph> engine, bool fade)
{
    if (engine) {
        auto owned = std::make_unique<QueueNode>(QueueNode{std::move(engine), fade});
        QueueNode* node = owned.get();
        m_nodes.insert(std::move(owned));
        if (m_pendingNext != nullptr) {
            // It never reached the audio thread; the newer engine replaces it.
            if (auto const it = m_nodes.find(m_pendingNext); it != m_nodes.end()) {
                m_nodes.erase(it);
            }
            m_pendingNext = nullptr;
        }
        if (!m_nextEngines.push(node)) {
            m_pendingNext = node;
        }
    }
    clearDisposalQueue();
}

bool GraphExecutor::clearDisposalQueue()
{
    bool destroyed = false;
    QueueNode* node = nullptr;
    while (m_retiredEngines.pop(node)) {
        if (auto const it = m_nodes.find(node); it != m_nodes.end()) {
            m_nodes.erase(it);
            destroyed = true;
        }
    }
    if (destroyed) {
        Memory::RawRtAllocator::collect(true);
    }
    if (m_pendingNext != nullptr && m_nextEngines.write_available() > 0) {
        m_nextEngines.push(m_pendingNext);
        m_pendingNext = nullptr;
    }
    return destroyed;
}

void GraphExecutor::disposeOf(QueueNode* node) noexcept
{
    if (!m_retiredEngines.push(node) && m_pendingRetired == nullptr) {
        m_pendingRetired = node;
    }
    // With both full the node stays owned by m_nodes until reset or destruction.
}

void GraphExecutor::makeCurrent(QueueNode* node) noexcept
{
    m_current = node;
    m_currentPlan = node != nullptr && node->engine ? node->engine->processing.get() : nullptr;
}

void GraphExecutor::renderCurrent(std::size_t numFrames, Transport::PlayheadInfo const& playhead, bool nonRealtime,
                                  bool fadeOutBlock) noexcept
{
    if (m_currentPlan != nullptr) {
        m_currentPlan->process(numFrames, playhead, nonRealtime, fadeOutBlock);
    }
}

void GraphExecutor::mute(QueueNode* node)
{
    if (node->engine && node->engine->automation) {
        node->engine->automation->mute();
    }
}

void GraphExecutor::unmute(QueueNode* node)
{
    if (node->engine && node->engine->automation) {
        node->engine->automation->unmute();
    }
}

void GraphExecutor::process(std::size_t numFrames, Transport::PlayheadInfo const& playhead, bool nonRealtime) noexcept
{
    if (m_current == nullptr) {
        return;
    }
    if (m_pendingRetired != nullptr && m_retiredEngines.push(m_pendingRetired)) {
        m_pendingRetired = nullptr;
    }
    QueueNode* candidate = nullptr;
    QueueNode* popped = nullptr;
    while (m_nextEngines.pop(popped)) {
        if (candidate != nullptr) {
            disposeOf(candidate); // superseded before it ever rendered
        }
        candidate = popped;
    }
    if (candidate == nullptr) {
        if (m_fadeBlockDone) {
            m_fadeBlockDone = false;
        }
        renderCurrent(numFrames, playhead, nonRealtime);
        return;
    }
    bool const currentIsEmpty = m_current->engine == nullptr;
    if (m_fadeBlockDone) {
        // The current engine took over after a fade block but has not rendered.
        m_fadeBlockDone = false;
        disposeOf(m_current);
        makeCurrent(candidate);
        unmute(m_current);
        renderCurrent(numFrames, playhead, nonRealtime);
    } else if (candidate->fade && !currentIsEmpty && !nonRealtime) {
        // Offline there is no fade block: the incoming engine renders this
        // block, so that its events keep their sample positions. (The two
        // engines share the processors of unchanged modules, so they cannot
        // both render one block.)
        mute(m_current);
        m_fadeBlockDone = true; // from here on the block's events are the incoming engine's
        renderCurrent(numFrames, playhead, nonRealtime, /*fadeOutBlock=*/true);
        disposeOf(m_current);
        makeCurrent(candidate);
        unmute(m_current);
    } else {
        disposeOf(m_current);
        makeCurrent(candidate);
        renderCurrent(numFrames, playhead, nonRealtime);
    }
}

void GraphExecutor::updateWorkgroup(concurrency::Workgroup const& workgroup)
{
    if (m_currentPlan != nullptr) {
        m_currentPlan->setCurrentWorkgroup(workgroup);
    }
}

} // namespace Vesk::Engine
