/*
 * Runs the plan one audio block at a time on the calling thread, helped by pool workers when
 * waking them seems worthwhile. process resets the shared counters and then runs nodes; a finished
 * node lowers the counters of its successors, and the thread that brings one to zero runs that
 * node or queues it. The block is over when remainingNodes reaches zero, after which voice counts,
 * notifications and wire activity are handed to the outside queues. Values that workers read for a
 * block must be written before the counters are published.
 */
#include "Engine/Processing.h"

#include "Concurrency/FloatingPointMode.h"

#include <chrono>
#include <cmath>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace Vesk::Engine {

namespace {

inline void spinPause() noexcept
{
#if defined(__x86_64__) || defined(__SSE2__)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The steady clock does not jump when the system time is set, so a spin deadline computed from it
// holds.
inline std::uint64_t monotonicNanos() noexcept
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

namespace detail {

// Gives 480 frames at 48000 Hz as 10,000,000 ns. Returns 0 when the settings define no period; the
// negated comparison catches a NaN sample rate too.
std::uint64_t blockPeriodNanos(ProcessingSettings settings) noexcept
{
    if (!(settings.sampleRate > 0.0f) || settings.blockSize == 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(static_cast<double>(settings.blockSize) /
                                      static_cast<double>(settings.sampleRate) * 1000000000.0);
}

// A quarter of the block period, but at most 50 microseconds. At 48000 Hz, 512 frames hit the cap,
// while 8 frames last 166,666 ns and give 41,666 ns. Without a known period the cap applies.
std::uint64_t workerSpinBudgetNanos(ProcessingSettings settings) noexcept
{
    constexpr std::uint64_t budget = 50000;
    std::uint64_t const period = blockPeriodNanos(settings);
    return period == 0 ? budget : std::min(period / 4, budget);
}

// Converts 0.12 seconds into whole blocks: at 48000 Hz with 512 frames, 11.25 becomes 11. The
// clamp comes before the cast so that the value fits the byte, and the lower bound of 1 lets
// activity show for at least one block.
std::uint8_t wireActivityHoldBlocks(ProcessingSettings settings) noexcept
{
    if (!(settings.sampleRate > 0.0f) || settings.blockSize == 0) {
        return 1;
    }
    float const blocks = settings.sampleRate * 0.12f / static_cast<float>(settings.blockSize);
    return static_cast<std::uint8_t>(std::clamp(blocks, 1.0f, 255.0f));
}

// Reads one sample in 16, so 512 frames cost at most 32 reads. The result is an estimate: a peak
// between the samples read goes unnoticed, and levels up to 0.001 count as silence. The count is
// limited to the buffer's size.
bool audioBufferCarriesSignal(AudioBuffer const& buffer, std::uint64_t count) noexcept
{
    std::size_t const n = std::min<std::size_t>(buffer.size(), count);
    for (std::size_t i = 0; i < n; i += 16) {
        if (std::fabs(buffer[i]) > 0.001f) {
            return true;
        }
    }
    return false;
}

} // namespace detail

// Decides from the previous block whether a worker may be woken, runs the graph, then collects the
// results. The voice count read at the start is still that of the last block; it is set to zero
// before the nodes count again.
void Processing::process(std::uint64_t frames, Transport::PlayheadInfo const& playhead, bool nonRealtime,
                         bool fadeOutBlock) noexcept
{
    hostScheduling.noteCallingThread();
    {
        concurrency::ScopedFlushDenormals const flush;
        bool const sounding = activeVoiceCount.load(std::memory_order_relaxed) > 0;
        // No node runs between blocks, so the worker cannot set the flag
        // between this load and the store: a locked exchange is not needed.
        bool const workerHelped = workerRanNode.load(std::memory_order_relaxed);
        if (workerHelped) {
            workerRanNode.store(false, std::memory_order_relaxed);
        }
        // The counter stops at the interval, so it can't overflow during a long quiet stretch.
        if (quietBlocks < quietWakeInterval) {
            ++quietBlocks;
        }
        // A worker may be woken if voices sounded or it ran a node in the last block. Otherwise
        // one attempt is made per quietWakeInterval blocks, provided some node was busy, so that
        // busy work without voices still gets a chance of help.
        bool const wake = sounding || workerHelped || (quietBlocks >= quietWakeInterval && busyInLastBlock);
        if (wake) {
            quietBlocks = 0;
        }
        // Stores only what changed: an idle block leaves these lines clean, so
        // that the next block, on whichever host thread, finds them shared.
        if (blockMayWake.load(std::memory_order_relaxed) != wake) {
            blockMayWake.store(wake, std::memory_order_relaxed);
        }
        if (sounding) {
            activeVoiceCount.store(0, std::memory_order_relaxed);
        }
        // Has to run before the nodes do, because it clears the reported flags they check.
        checkWireActivityGeneration();
        processGraphOnMainAudioThread(frames, playhead, nonRealtime, fadeOutBlock);
    }
    // Every node has finished: the worker's count is complete, and it touches
    // it again only in a node of the next block.
    std::uint32_t busy = 0;
    for (ThreadSlot& slot : threadSlots) {
        if (slot.busyNodes != 0) {
            busy += slot.busyNodes;
            slot.busyNodes = 0;
        }
    }
    if (busyInLastBlock != (busy != 0)) {
        busyInLastBlock = busy != 0;
    }
    handOverBlockReports();
}

void Processing::processGraphOnMainAudioThread(std::uint64_t frames, Transport::PlayheadInfo const& playhead,
                                               bool nonRealtime, bool fadeOutBlock) noexcept
{
    if (workgroupChanged) {
        publishCurrentWorkgroup();
    }
    // The block's values are plain members, so they are written before the release stores below. A
    // thread that sees the new remainingNodes or nextSource also sees them and the reset counters.
    blockFrames = frames;
    blockPlayhead = &playhead;
    blockNonRealtime = nonRealtime;
    blockFadesOut = fadeOutBlock; // read by every node, on the worker too
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        pendingCounts[k].store(initialPendingCounts[k], std::memory_order_relaxed);
    }
    remainingNodes.store(static_cast<std::int64_t>(nodes.size()), std::memory_order_release);
    // Comes last: a worker still searching since the previous block can claim a source as soon as
    // this is reset.
    nextSource.store(0, std::memory_order_release);

    ThreadSlot& slot = threadSlots[0];
    // The first source is claimed before workers are woken, so this thread starts with work in
    // hand. An empty plan claims nothing, and findWork then reports the block as finished at once.
    StatefulProcessingNode* current = claimSource();
    // A worker is woken only for work it can take: the sources this thread
    // has not claimed, and later the nodes a fan-out queues. A graph with one
    // source and no fan-out never wakes it.
    if (parallelismPossible && sourceNodes.size() > 1) {
        wakeWorkers(sourceNodes.size() - 1);
    }
    for (;;) {
        if (current == nullptr) {
            bool finished = false;
            current = findWork(slot, finished);
            if (finished) {
                return;
            }
            if (current == nullptr) {
                // Nodes are still running elsewhere. Unlike a worker, this thread has no spin
                // limit, because it must not return before the block is complete.
                spinPause();
                continue;
            }
        }
        bool const busy = processNode(frames, *current, slot, &playhead, nonRealtime);
        if (finishNode(current, slot, busy)) {
            return;
        }
    }
}

// Returns true when this was the block's last node. Otherwise current becomes the successor to run
// next, or null if none became ready, and the caller has to look for work.
bool Processing::finishNode(StatefulProcessingNode*& current, ThreadSlot& slot, bool busy) noexcept
{
    // The count drops before the successors are released. They are still included in it, so it
    // can't reach zero while one of them is waiting. The atomic step also makes this thread's
    // results visible to the thread that sees the block end.
    if (remainingNodes.fetch_sub(1) - 1 <= 0) {
        slot.localReadyNodes.clear();
        return true;
    }
    auto const [pushed, next] = updateSuccessorsAndScanNodes(current, slot, busy);
    current = next;
    if (pushed > 0) {
        wakeWorkers(pushed);
    }
    return false;
}

// Null with blockFinished unset means that nothing is ready right now, and the caller should try
// again.
StatefulProcessingNode* Processing::findWork(ThreadSlot& slot, bool& blockFinished) noexcept
{
    // Nodes in the local list come first, as no other thread can see them; they landed there
    // because the shared queue refused them.
    if (!slot.localReadyNodes.empty()) {
        StatefulProcessingNode* node = slot.localReadyNodes.back();
        slot.localReadyNodes.pop_back();
        return node;
    }
    if (remainingNodes.load(std::memory_order_acquire) <= 0) {
        blockFinished = true;
        return nullptr;
    }
    StatefulProcessingNode* node = nullptr;
    if (readyQueue.tryPop(node)) {
        return node;
    }
    return claimSource();
}

// Runs nodes until the block ends or until no work turned up for the spin budget. Returning early
// loses nothing: the calling thread can finish the block alone, and a later fan-out may wake the
// worker again.
void Processing::processWorkerFunction(ThreadSlot& slot) noexcept
{
    StatefulProcessingNode* current = nullptr;
    std::uint64_t deadline = 0;
    bool spinning = false;
    unsigned spins = 0;
    for (;;) {
        if (current == nullptr) {
            bool finished = false;
            current = findWork(slot, finished);
            if (finished) {
                return;
            }
        }
        if (current == nullptr) {
            if (!spinning) {
                spinning = true;
                spins = 0;
                deadline = monotonicNanos() + spinBudgetNanos;
            } else if (++spins == 256) {
                // The clock is read once per 256 spins, which keeps its cost out of the waiting
                // loop. Finding a node ends the spell, and the next wait starts with a full
                // budget.
                spins = 0;
                if (monotonicNanos() >= deadline) {
                    return;
                }
            }
            spinPause();
            continue;
        }
        spinning = false;
        spins = 0;
        // Tells the next block that waking the worker paid off. Testing first avoids writing to
        // the shared line for each node.
        if (!workerRanNode.load(std::memory_order_relaxed)) {
            workerRanNode.store(true, std::memory_order_relaxed);
        }
        bool const busy = processNode(blockFrames, *current, slot, blockPlayhead, blockNonRealtime);
        if (finishNode(current, slot, busy)) {
            return;
        }
    }
}

// Entry point of a pool thread at each wake. Before looking for nodes it brings its scheduling and
// workgroup membership up to date, both remembered in the token so that unchanged settings cost
// little.
void Processing::workerFunction(std::size_t index, detail::ThreadToken& token)
{
    // The worker runs at the policy and priority of the thread that drives
    // the plan, never above it; a refusal leaves it where it is.
    if (auto const host = hostScheduling.current(); host && host != token.hostScheduling) {
        token.hostScheduling = host;
        (void)concurrency::applyToCallingThread(concurrency::helperSchedulingFor(*host));
    }
    if (std::optional<concurrency::Workgroup> const* published = workerWorkgroups.takeNewer(); published && *published) {
        token.token.reset(); // leaves the old workgroup
        token.workgroup = *published;
    }
    // An empty token means not joined. After a failed join it is still empty, so the join is tried
    // again at the next wake.
    if (token.workgroup && !token.token) {
        try {
            token.token = token.workgroup->makeToken();
            token.workgroup->join(*token.token);
        } catch (...) {
            token.token.reset(); // the worker carries on outside the workgroup
        }
    }
    concurrency::ScopedFlushDenormals const flush;
    // Slot 0 belongs to the thread that calls process, so worker 0 uses slot 1.
    processWorkerFunction(threadSlots[index + 1]);
}

// Runs one node, or skips it when its output would not change, and returns whether the node counts
// as busy for its successors. The caller must own the node, with its pending predecessors down to
// zero.
bool Processing::processNode(std::uint64_t frames, StatefulProcessingNode& node, ThreadSlot& slot,
                             Transport::PlayheadInfo const* playhead, bool nonRealtime) noexcept
{
    // This thread brought the counter to its last value or took the node from
    // a thread that did (or it is a source): every predecessor's word is in.
    bool const inputsQuiet = (node.pendingPredecessors->load(std::memory_order_relaxed) & ~pendingMask) == 0;
    ProcessingInfo const info{
        .midiInputs = &node.midiInputs,
        .midiOutputs = &node.midiOutputs,
        .audioInputs = &node.audioInputs,
        .audioOutputs = &node.audioOutputs,
        .parameterInputs = &node.parameterInputs,
        .parameterOutputs = &node.parameterOutputs,
        .notifications = slot.notifications,
        .numFrames = frames,
        .activeVoices = &activeVoiceCount,
        .playhead = playhead,
        .nonRealtime = nonRealtime,
        .fadeOutBlock = blockFadesOut,
        .inputsQuiet = inputsQuiet,
    };
    // Asleep with quiet inputs, and zeros left on its audio outputs for at
    // least this block's frames: a run would leave everything as it is.
    bool const skip = inputsQuiet && node.rest == BlockRest::Asleep && node.restFrames >= frames;
    if (!skip) {
        // A node at rest left its event outputs empty, and nothing else
        // writes them; a busy one's may hold events still.
        if (node.rest == BlockRest::Busy) {
            for (auto const& output : node.midiOutputs) {
                if (!output.buffer->empty()) {
                    output.buffer->clear();
                }
            }
            for (auto const& output : node.parameterOutputs) {
                if (!output.buffer->empty()) {
                    output.buffer->clear();
                }
            }
        }
        node.processor->process(info);
        // The rest state is read back from info after the call. Storing it only on a change keeps
        // the node's cache line unwritten in steady state.
        if (node.rest != info.rest || node.restFrames != frames) {
            node.rest = info.rest;
            node.restFrames = frames;
        }
    }
    // Done for skipped nodes as well, so that their held activity bits continue to run out.
    if (wireActivitySwitch && wireActivitySwitch->state.load(std::memory_order_relaxed) != 0) {
        reportWireActivity(node, info, slot.wireActivityReports);
    }
    bool const busy = node.rest == BlockRest::Busy;
    if (busy) {
        ++slot.busyNodes;
    }
    return busy;
}

// Releases the successors of a finished node. The first one that becomes ready is returned for
// this thread, and the others go to the shared queue. The returned count covers only queued nodes,
// because those in the local list are out of a worker's reach.
std::pair<std::size_t, StatefulProcessingNode*> Processing::updateSuccessorsAndScanNodes(StatefulProcessingNode* node,
                                                                                        ThreadSlot& slot,
                                                                                        bool busy) noexcept
{
    std::size_t pushed = 0;
    StatefulProcessingNode* next = nullptr;
    // One less pending predecessor, and one more busy one when this node was.
    std::uint32_t const step = busy ? busyPredecessor - 1 : ~std::uint32_t{0};
    for (ProcessingNode* s : node->successors) {
        auto* successor = static_cast<StatefulProcessingNode*>(s);
        // fetch_add returns the old value, so an old pending count of 1 means this thread was the
        // last predecessor. Of two predecessors one sees 2 and the other 1, which makes exactly
        // one of them take the node. Adding the all-ones value subtracts 1 by wrapping around.
        if ((successor->pendingPredecessors->fetch_add(step) & pendingMask) != 1) {
            continue;
        }
        if (next == nullptr) {
            next = successor;
        } else if (readyQueue.tryPush(successor)) {
            ++pushed;
        } else {
            slot.localReadyNodes.push_back(successor); // room for every node was reserved
        }
    }
    return {pushed, next};
}

// Hands out each source once per block. The load first spares idle threads the atomic write once
// the sources are gone.
StatefulProcessingNode* Processing::claimSource() noexcept
{
    if (nextSource.load(std::memory_order_acquire) >= sourceNodes.size()) {
        return nullptr;
    }
    std::uint64_t const i = nextSource.fetch_add(1);
    // Several threads can pass the check above together, so the claimed index is tested again.
    // With one source left, the second thread gets an index past the end and null.
    return i < sourceNodes.size() ? sourceNodes[i] : nullptr;
}

// Does nothing if this block was not cleared to wake workers. The queued nodes are then run by the
// calling thread itself.
void Processing::wakeWorkers(std::size_t n) noexcept
{
    if (blockMayWake.load(std::memory_order_relaxed) && workerPool && workerPool->threadCount() > 0) {
        workerPool->wake(n);
    }
}

// Takes effect with the next block, which publishes the workgroup before its nodes run; a worker
// picks it up when it is next woken.
void Processing::setCurrentWorkgroup(concurrency::Workgroup const& workgroup)
{
    currentWorkgroup.reset();
    currentWorkgroup.emplace(workgroup);
    workgroupChanged = true;
}

void Processing::publishCurrentWorkgroup()
{
    if (currentWorkgroup) {
        workerWorkgroups.publish(*currentWorkgroup);
    }
    workgroupChanged = false;
}

// ---- Reports and the block hand-over ----------------------------------------

void Processing::checkWireActivityGeneration() noexcept
{
    auto const value = wireActivitySwitch
                           ? static_cast<std::uint32_t>(wireActivitySwitch->state.load(std::memory_order_relaxed))
                           : 0u;
    // An overflow is handled like a new switch value: the nodes are marked as not reported, so
    // they send their state afresh and make up for the reports that were dropped.
    if (value != lastSwitchValue || wireActivityOverflow) {
        lastSwitchValue = value;
        wireActivityOverflow = false;
        if (value != 0) {
            for (auto const& node : nodes) {
                node->activityReported = false;
            }
        }
    }
}

namespace {

// Stretches activity over holdBlocks blocks so that short events stay visible. With a hold of 3, a
// bit active in one block stays set for the two quiet blocks after it and clears in the third.
std::uint32_t holdMask(std::uint32_t now, std::uint32_t current, std::uint8_t (&hold)[32], std::uint8_t holdBlocks)
{
    // A bit of current is set exactly while its hold is above zero, so with both masks empty there
    // is nothing to count down.
    if (now == 0 && current == 0) {
        return 0;
    }
    std::uint32_t result = 0;
    for (unsigned i = 0; i < 32; ++i) {
        std::uint32_t const bit = 1u << i;
        if ((now & bit) != 0) {
            hold[i] = holdBlocks;
            result |= bit;
        } else if (hold[i] != 0) {
            --hold[i];
            if (hold[i] > 0) {
                result |= bit;
            }
        }
    }
    return result;
}

} // namespace

// Works out which outputs of the node were active, applies the hold, and files a report if the
// held state differs from the last one reported. An id of -1 excludes the node from reporting.
void Processing::reportWireActivity(StatefulProcessingNode& node, ProcessingInfo const& info,
                                    std::vector<WireActivityReport>& reports) const noexcept
{
    if (node.wireActivityId == -1) {
        return;
    }
    // One bit stands for one module output. An audio output is a pair of pins, so pins 6 and 7
    // share bit 3, and the second is not examined once the first has signal. MIDI pins use their
    // own number as the bit.
    std::uint32_t outputs = 0;
    for (auto const& output : node.audioOutputs) {
        std::uint32_t const bit = 1u << (output.index / 2);
        if (output.index < 64 && (outputs & bit) == 0 &&
            detail::audioBufferCarriesSignal(*output.buffer, info.numFrames)) {
            outputs |= bit;
        }
    }
    for (auto const& output : node.midiOutputs) {
        if (output.index < 32 && !output.buffer->empty()) {
            outputs |= 1u << output.index;
        }
    }
    std::uint32_t parameters = 0;
    for (auto const& output : node.parameterOutputs) {
        if (output.index < 32 && !output.buffer->empty()) {
            parameters |= 1u << output.index;
        }
    }
    node.outputActivity = holdMask(outputs, node.outputActivity, node.outputActivityHold, activityHoldBlocks);
    node.parameterActivity =
        holdMask(parameters, node.parameterActivity, node.parameterActivityHold, activityHoldBlocks);

    // Stops at the reserved capacity, so the push below can't allocate on an audio thread. The
    // held masks are already updated, and the change is reported in a later block.
    if (reports.size() >= nodes.size()) {
        return;
    }
    if (node.activityReported && node.outputActivity == node.reportedOutputActivity &&
        node.parameterActivity == node.reportedParameterActivity) {
        return;
    }
    node.activityReported = true;
    node.reportedOutputActivity = node.outputActivity;
    node.reportedParameterActivity = node.parameterActivity;
    reports.push_back(
        WireActivityReport{wireActivityGeneration, node.wireActivityId, node.outputActivity, node.parameterActivity});
}

// Runs after the last node has finished, so the slots of the other threads can be read here
// without locks.
void Processing::handOverBlockReports() noexcept
{
    if (notificationQueue) {
        for (ThreadSlot& slot : threadSlots) {
            slot.notifications.transferTo(*notificationQueue);
        }
        std::uint64_t const voices = activeVoiceCount.load(std::memory_order_relaxed);
        // The count is sent on a change only, and the remembered value moves on even if the push
        // fails.
        if (voices != lastReportedVoiceCount) {
            lastReportedVoiceCount = voices;
            (void)notificationQueue->push(RealtimeNotification(CurrentVoiceCount{voices}));
        }
    }
    for (ThreadSlot& slot : threadSlots) {
        if (wireActivityQueue) {
            for (WireActivityReport const& report : slot.wireActivityReports) {
                if (!wireActivityQueue->push(report)) {
                    wireActivityOverflow = true;
                }
            }
        }
        // Cleared even when there is no queue, so the list starts the next block empty and within
        // its reserved capacity.
        slot.wireActivityReports.clear();
    }
}

} // namespace Vesk::Engine
