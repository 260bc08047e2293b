#pragma once

// The execution plan of one engine: every buffer, node, counter and queue the
// audio thread needs, decided on the message thread, and the lock-free block
// protocol that runs the nodes on the host's audio thread and at most one
// worker thread.

#include "Concurrency/WorkerThreadPool.h"
#include "Concurrency/Workgroup.h"
#include "Engine/WorkgroupPublication.h"
#include "Engine/ProcessorTranslationGraph.h"
#include "Engine/RealtimeNotifications.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vesk::Engine {

/// The processor graph has a cycle: "The graph must be a DAG.".
class ProcessingGraphContainsLoopsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The pin bindings of one processor while the plan is built; every list is
/// sorted by pin index.
struct BuilderNode {
    PinBuffers<AudioBuffer const> audioInputs;
    PinBuffers<AudioBuffer> audioOutputs;
    PinBuffers<MidiEventBuffer> midiInputs;
    PinBuffers<MidiEventBuffer> midiOutputs;
    PinBuffers<ParameterEventBuffer> parameterInputs;
    PinBuffers<ParameterEventBuffer> parameterOutputs;
    std::shared_ptr<Processor> processor;
};

struct ProcessingNode {
    std::shared_ptr<Processor> processor;
    PinBuffers<AudioBuffer const> audioInputs;
    PinBuffers<AudioBuffer> audioOutputs;
    PinBuffers<MidiEventBuffer> midiInputs;
    PinBuffers<MidiEventBuffer> midiOutputs;
    PinBuffers<ParameterEventBuffer> parameterInputs;
    PinBuffers<ParameterEventBuffer> parameterOutputs;
    std::uint64_t numPredecessors = 0; ///< distinct nodes wired into this one
    std::vector<ProcessingNode*> successors;
};

/// A node with its per-block counter and its wire-activity state.
struct StatefulProcessingNode : ProcessingNode {
    std::atomic<std::uint32_t>* pendingPredecessors = nullptr;
    /// What the processor said of its last block, and that block's frames
    /// (beside the counter and the successors: an idle block reads only these).
    BlockRest rest = BlockRest::Busy;
    std::uint64_t restFrames = 0;
    std::uint8_t outputActivityHold[32] = {};
    std::uint32_t outputActivity = 0;
    std::uint8_t parameterActivityHold[32] = {};
    std::uint32_t parameterActivity = 0;
    std::uint32_t reportedOutputActivity = 0;
    std::uint32_t reportedParameterActivity = 0;
    bool activityReported = false;
    std::int32_t wireActivityId = -1; ///< -1: never reported
};

using NodeList = std::vector<std::unique_ptr<StatefulProcessingNode>>;
using AudioBufferList = std::vector<std::unique_ptr<AudioBuffer>>;
using MidiBufferList = std::vector<std::unique_ptr<MidiEventBuffer>>;
using ParameterBufferList = std::vector<std::unique_ptr<ParameterEventBuffer>>;

namespace ProcessingBuildSteps {

/// The builder nodes of a graph's vertices, in vertex order.
class NodeMap {
public:
    BuilderNode& at(GraphTranslation::ProcessorHandle const& processor);
    BuilderNode* find(Processor const* processor);
    std::vector<BuilderNode>& nodes() noexcept { return m_nodes; }
    std::vector<BuilderNode> const& nodes() const noexcept { return m_nodes; }

private:
    std::vector<BuilderNode> m_nodes;
    std::unordered_map<Processor const*, std::size_t> m_index;
};

struct PreparedWires {
    AudioBufferList audioBuffers;
    MidiBufferList midiBuffers;
    ParameterBufferList parameterBuffers;
    NodeMap nodeMap;
};

/// One buffer per edge, bound to the edge's source output and target input.
/// Throws std::runtime_error "invalid wire type!" for an unknown kind.
PreparedWires prepareWiresAndInitialNodeMap(GraphTranslation::ProcessorTranslationGraph const& graph);

/// Binds every pin that no edge uses to a private buffer of its own.
void terminateUnusedProcessorPins(GraphTranslation::ProcessorTranslationGraph const& graph, NodeMap& nodeMap,
                                  AudioBufferList& audioBuffers, MidiBufferList& midiBuffers,
                                  ParameterBufferList& parameterBuffers);

/// Puts the successor that starts the longest single-file chain first in the
/// list of every node with several successors.
void optimizeSuccessorListOrdering(std::vector<GraphTranslation::ProcessorHandle> order, NodeList const& nodes);

} // namespace ProcessingBuildSteps

namespace detail {

/// Block period in nanoseconds; 0 for a rate not above 0 or an empty block.
std::uint64_t blockPeriodNanos(ProcessingSettings settings) noexcept;
/// How long an idle worker spins: min(period / 4, 50000); 50000 without a period.
std::uint64_t workerSpinBudgetNanos(ProcessingSettings settings) noexcept;
/// Blocks in about 120 ms, 1 to 255.
std::uint8_t wireActivityHoldBlocks(ProcessingSettings settings) noexcept;
/// Whether one of the samples 0, 16, 32, ... below `count` exceeds 0.001 in magnitude.
bool audioBufferCarriesSignal(AudioBuffer const& buffer, std::uint64_t count) noexcept;

/// A bounded multi-producer multi-consumer queue of fixed capacity: each
/// cell carries a sequence number, so pushes and pops are one compare-and-
/// swap each and never allocate. `tryPush` fails when full, `tryPop` when
/// empty.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity)
        : m_capacity(capacity == 0 ? 1 : capacity), m_cells(std::make_unique<Cell[]>(m_capacity))
    {
        for (std::size_t i = 0; i < m_capacity; ++i) {
            m_cells[i].sequence.store(i, std::memory_order_relaxed);
        }
    }

    bool tryPush(T value) noexcept
    {
        std::size_t position = 0;
        Cell* cell = claim(m_enqueue, 0, position);
        if (cell == nullptr) {
            return false;
        }
        cell->value.store(value, std::memory_order_relaxed);
        cell->sequence.store(position + 1, std::memory_order_release);
        return true;
    }

    bool tryPop(T& value) noexcept
    {
        std::size_t position = 0;
        Cell* cell = claim(m_dequeue, 1, position);
        if (cell == nullptr) {
            return false;
        }
        value = cell->value.load(std::memory_order_relaxed);
        cell->sequence.store(position + m_capacity, std::memory_order_release);
        return true;
    }

    std::size_t capacity() const noexcept { return m_capacity; }

private:
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        std::atomic<T> value{};
    };

    // Claims the cell at `cursor` once its sequence shows it is ready for
    // this side (`lag` 0 for a push, 1 for a pop); null when the queue is
    // full (push) or empty (pop).
    Cell* claim(std::atomic<std::size_t>& cursor, std::size_t lag, std::size_t& position) noexcept
    {
        position = cursor.load(std::memory_order_relaxed);
        for (;;) {
            Cell* cell = &m_cells[position % m_capacity];
            std::size_t const sequence = cell->sequence.load(std::memory_order_acquire);
            auto const difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position + lag);
            if (difference == 0) {
                if (cursor.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    return cell;
                }
            } else if (difference < 0) {
                return nullptr;
            } else {
                position = cursor.load(std::memory_order_relaxed);
            }
        }
    }

    std::size_t m_capacity;
    std::unique_ptr<Cell[]> m_cells;
    alignas(128) std::atomic<std::size_t> m_enqueue{0};
    alignas(128) std::atomic<std::size_t> m_dequeue{0};
};

} // namespace detail

/// The plan. Built on the message thread, run block by block on the audio
/// thread, destroyed on the message thread. The attachment fields
/// (`notificationQueue`, `wireActivitySwitch`, `wireActivityQueue`,
/// `wireActivityGeneration`, the nodes' `wireActivityId`) are written once
/// after the build, before the plan reaches the audio thread.
class alignas(128) Processing {
public:
    /// One thread's work area during a block: slot 0 is the host audio
    /// thread's, slot i + 1 worker i's.
    struct alignas(128) ThreadSlot {
        RealtimeNotificationQueue notifications;
        std::vector<WireActivityReport> wireActivityReports;
        std::vector<StatefulProcessingNode*> localReadyNodes;
        /// Nodes of the running block that ran and were not at rest afterwards.
        std::uint32_t busyNodes = 0;
    };

    /// A node's pending counter counts its unfinished predecessors in the low
    /// half and, in the high half, those that finished busy (not at rest).
    static constexpr std::uint32_t pendingMask = 0xFFFF;
    static constexpr std::uint32_t busyPredecessor = 0x10000;

    /// Throws ProcessingGraphContainsLoopsError for a cycle, std::runtime_error
    /// for an unknown wire kind or too many nodes, std::system_error when the
    /// worker cannot be started.
    static std::unique_ptr<Processing> BuildWithProcessorGraph(ProcessorGraph const& graph,
                                                               ProcessingSettings settings,
                                                               std::optional<concurrency::Workgroup> workgroup);

    Processing(NodeList nodes, MidiBufferList midiBuffers, AudioBufferList audioBuffers,
               ParameterBufferList parameterBuffers, ProcessingSettings settings,
               std::optional<concurrency::Workgroup> workgroup, std::uint32_t workerCount);
    ~Processing();

    Processing(Processing const&) = delete;
    Processing& operator=(Processing const&) = delete;

    /// Runs one block of at most the block size frames (audio thread);
    /// `fadeOutBlock` when it is this engine's last, faded out before the next
    /// engine takes over (ProcessingInfo::fadeOutBlock of every node).
    void process(std::uint64_t frames, Transport::PlayheadInfo const& playhead, bool nonRealtime,
                 bool fadeOutBlock = false) noexcept;

    /// The workgroup the worker joins from the next block on (audio thread,
    /// between blocks).
    void setCurrentWorkgroup(concurrency::Workgroup const& workgroup);

    std::size_t workerCount() const noexcept { return workerPool ? workerPool->threadCount() : 0; }

    NodeList nodes;
    std::unique_ptr<std::atomic<std::uint32_t>[]> pendingCounts;
    std::vector<std::uint32_t> initialPendingCounts;
    std::vector<StatefulProcessingNode*> sourceNodes;
    detail::BoundedQueue<StatefulProcessingNode*> readyQueue;
    MidiBufferList midiBuffers;
    AudioBufferList audioBuffers;
    ParameterBufferList parameterBuffers;
    std::shared_ptr<RealtimeNotificationTransferQueue> notificationQueue;
    std::shared_ptr<WireActivitySwitch> wireActivitySwitch;
    std::shared_ptr<WireActivityTransferQueue> wireActivityQueue;
    std::int32_t wireActivityGeneration = 0;
    std::uint8_t activityHoldBlocks = 1;
    std::uint32_t lastSwitchValue = 0;
    bool wireActivityOverflow = false;
    std::uint64_t lastReportedVoiceCount = ~std::uint64_t{0};
    std::uint64_t spinBudgetNanos = 0;
    bool parallelismPossible = false;

    alignas(128) std::uint64_t blockFrames = 0;
    Transport::PlayheadInfo const* blockPlayhead = nullptr;
    bool blockNonRealtime = false;
    bool blockFadesOut = false;
    alignas(128) std::atomic<std::int64_t> remainingNodes{0};
    alignas(128) std::atomic<std::uint64_t> activeVoiceCount{0};
    alignas(128) std::atomic<std::uint64_t> nextSource{0};

    /// Whether workers may be woken in the running block (host thread, at
    /// block start). A block is worth a wake-up when the previous one had
    /// voices sounding or a worker ran a node since the last block start;
    /// otherwise only every `quietWakeInterval`-th block tries one, so that
    /// work which grew without voices still finds the worker, and only when
    /// the previous block had a node that was not at rest: a graph at rest
    /// has nothing for a worker.
    static constexpr std::uint32_t quietWakeInterval = 32;
    std::atomic<bool> blockMayWake{true};
    std::uint32_t quietBlocks = 0;
    bool busyInLastBlock = true;
    alignas(128) std::atomic<bool> workerRanNode{true};

    std::vector<ThreadSlot> threadSlots;
    std::optional<concurrency::Workgroup> currentWorkgroup;
    bool workgroupChanged = false;
    /// The audio thread's workgroup handed to the worker.
    WorkgroupPublication<concurrency::Workgroup> workerWorkgroups;
    /// The scheduling of the thread that calls `process`, which the worker
    /// takes on at its wake-ups.
    concurrency::HostThreadScheduling hostScheduling;
    std::unique_ptr<concurrency::WorkerThreadPool> workerPool;

private:
    void processGraphOnMainAudioThread(std::uint64_t frames, Transport::PlayheadInfo const& playhead,
                                       bool nonRealtime, bool fadeOutBlock) noexcept;
    void processWorkerFunction(ThreadSlot& slot) noexcept;
    void workerFunction(std::size_t index, detail::ThreadToken& token);
    /// Runs the node, or skips it while it sleeps and its inputs are quiet;
    /// true when it ran and is not at rest afterwards.
    bool processNode(std::uint64_t frames, StatefulProcessingNode& node, ThreadSlot& slot,
                     Transport::PlayheadInfo const* playhead, bool nonRealtime) noexcept;
    std::pair<std::size_t, StatefulProcessingNode*> updateSuccessorsAndScanNodes(StatefulProcessingNode* node,
                                                                                ThreadSlot& slot,
                                                                                bool busy) noexcept;
    StatefulProcessingNode* claimSource() noexcept;
    StatefulProcessingNode* findWork(ThreadSlot& slot, bool& blockFinished) noexcept;
    /// After a node ran: counts it off, picks the thread's next node and wakes
    /// workers for the others; true when it was the block's last node.
    bool finishNode(StatefulProcessingNode*& current, ThreadSlot& slot, bool busy) noexcept;
    void wakeWorkers(std::size_t n) noexcept;
    void publishCurrentWorkgroup();

    void checkWireActivityGeneration() noexcept;
    void reportWireActivity(StatefulProcessingNode& node, ProcessingInfo const& info,
                            std::vector<WireActivityReport>& reports) const noexcept;
    void handOverBlockReports() noexcept;
};

} // namespace Vesk::Engine
