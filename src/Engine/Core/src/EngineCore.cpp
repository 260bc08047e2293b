/*
 * Runs the engine behind a facade: EngineCore passes calls to its Implementation or answers
 * queries from that object's module graph. On the message thread, translate() turns the graph into
 * a processor graph, buildEngine() makes an engine of it, and m_executor hands that engine to the
 * audio thread. While the executor renders a block in process(), the engine calls back into
 * readAutomation(), readMidi() and writeAudio(). onTimer() brings the results back as records for
 * the UI. The module factory must be in place before the first graph is built, and translate()
 * must come right before the matching buildEngine(), because m_automation carries a result from
 * one to the other.
 */
#include "EngineCoreImplementation.h"

#include "Logging/Logging.h"

#include <mutex>
#include <stdexcept>

namespace Vesk::Engine {

// Shared by every engine core in the process and written only inside the call_once of
// installModuleFactory(). The two static functions below call them without testing for empty, so
// no graph may create or migrate a module before a factory is installed.
EngineCore::CreateModule EngineCore::Implementation::s_ModuleCreator;
EngineCore::MigrateModule EngineCore::Implementation::s_MigrateModule;

namespace {
// One flag covers both functions and the registry entry, so the three are always set together.
std::once_flag s_moduleFactoryInstalled;
} // namespace

// ---- process-wide module factory ------------------------------------------------------

void EngineCore::Implementation::installModuleFactory(CreateModule createModule, MigrateModule migrateModule)
{
    // An incomplete pair returns before call_once and so does not use up the flag: a later engine
    // core that brings both functions can still install them.
    if (!createModule || !migrateModule) {
        return;
    }
    // The first complete pair wins for the life of the process. An engine core made later with
    // other functions goes on with the first pair, and one made at the same time on another thread
    // waits here until the installation is done.
    std::call_once(s_moduleFactoryInstalled, [&] {
        s_ModuleCreator = std::move(createModule);
        s_MigrateModule = std::move(migrateModule);
        // The graph code gets the addresses of two plain static functions, which forward to the
        // stored pair. They are registered last, so that the registry never leads to functions not
        // yet stored.
        ModuleGraph::installModuleRegistry(&createModuleForID, &migrateModuleForUUID);
    });
}

std::unique_ptr<Module> EngineCore::Implementation::createModuleForID(std::string const& moduleId,
                                                                      ModuleVersionTag const& version)
{
    return s_ModuleCreator(moduleId, version);
}

ModuleInstanceDescriptor EngineCore::Implementation::migrateModuleForUUID(std::string const& moduleId,
                                                                          ModuleInstanceDescriptor const& descriptor)
{
    return s_MigrateModule(moduleId, descriptor);
}

// ---- construction -----------------------------------------------------------------

EngineCore::Implementation::Implementation(ReadMidiInput readMidiInput,
                                           ReadHostParameterEvents readHostParameterEvents,
                                           WriteAudioOutput writeAudioOutput,
                                           std::shared_ptr<ChangeCollectionWritable> changes,
                                           std::shared_ptr<ErrorCollectionWritable> errors,
                                           std::shared_ptr<HostAutomationInterface const> hostAutomation,
                                           Identity identity,
                                           SampleManagement::SampleDataRegistryInterface& sampleRegistry,
                                           ResolveResourcePath resolveResourcePath)
    : m_identity(std::move(identity))
    , m_sampleRegistry(sampleRegistry)
    , m_resolveResourcePath(std::move(resolveResourcePath))
    , m_readMidiInput(std::move(readMidiInput))
    , m_readHostParameterEvents(std::move(readHostParameterEvents))
    , m_writeAudioOutput(std::move(writeAudioOutput))
    , m_readHeldAndHostMidi([this](MidiEventBuffer& buffer) {
        // readMidiInputBlock() gets this callback in place of the host's own reader, so that the
        // host's events pass through m_heldMidi on their way into the buffer. The test for an
        // empty reader has to be here, because the callback itself is never empty.
        if (m_readMidiInput) {
            m_heldMidi.read(m_readMidiInput, buffer);
        }
    })
    , m_changes(std::move(changes))
    , m_errors(std::move(errors))
    , m_hostAutomation(std::move(hostAutomation))
    , m_notifications(std::make_shared<RealtimeNotificationTransferQueue>())
    , m_zonePreview(
          [this](std::string const& instanceId) -> ZonePreviewSampler* {
              // Only the multi-sampler auditions zones.
              ModuleSlot* slot = m_graph.findInstanceForId(instanceId);
              // The cast gives null for a module of another kind and also for a slot without a
              // module, since a dynamic_cast of a null pointer is null. The coordinator therefore
              // sees one answer for every id that cannot audition.
              return slot == nullptr ? nullptr : dynamic_cast<ZonePreviewSampler*>(slot->module.get());
          },
          [this] {
              // One processor with a preview-bus input anywhere in the graph is enough. The
              // question is put to the current graph at each call, so the answer follows edits.
              for (auto const& slot : m_graph.slots) {
                  if (slot->module) {
                      auto const processor = slot->module->getProcessor();
                      if (processor && processor->previewBusInputPin()) {
                          return true;
                      }
                  }
              }
              return false;
          },
          m_changes)
    , m_executor(resetGraph())
{
}

EngineCore::Implementation::~Implementation() = default;

EngineContext EngineCore::Implementation::getContext() const
{
    // The context holds raw pointers to the collections and a callback that captures this object,
    // so it must not outlive the Implementation.
    EngineContext context(m_identity.instanceId, m_changes.get(), m_errors.get(), m_sampleRegistry,
                          [this] { reindexHostAutomation(); }, m_resolveResourcePath, {});
    // The limit is taken at the moment of the call; a later setLoadLimit() reaches only contexts
    // made after it.
    context.loadLimit = m_loadLimit;
    return context;
}

// ---- engine builds ------------------------------------------------------------------

/// What an engine keeps of the graph it was built from, for as long as its
/// automation processor lives: its host-automation table, and the instances
/// themselves, so that no module goes before the processors that read its
/// items (an engine renders on after the graph that made it was replaced).
struct EngineCore::Implementation::EngineResources {
    // Stays default-constructed until translate() assigns it. The callback that reads it must
    // exist before the translation, while the table needs the finished translation graph.
    HostAutomationTable hostAutomation;
    std::vector<std::shared_ptr<ModuleSlot>> instances;
};

// Runs on the audio thread as the automation callback of the engine being rendered. It gathers
// held events, then the host's new ones, resolves them through this engine's own table and appends
// them to `out` together with the queued UI changes. Each engine reads its own table, so replacing
// the graph does not change the slots of an engine still playing.
void EngineCore::Implementation::readAutomation(EngineResources const& resources, AutomationEventBuffer& out,
                                                bool handingOver) noexcept
{
    if (handingOver) {
        // An outgoing engine's fade block takes neither the host's nor the
        // UI's changes: a change sent after an edit rebuilt a processor
        // belongs to the new processor, which renders from the next block on
        // (`keepHostEventsOfFadeBlock`).
        return;
    }
    // Held events go in ahead of the block's own, so that older values are applied before newer
    // ones. The buffer may also still contain points that collectAutomationEvents() could not fit
    // into the previous block, which is why it is not cleared here.
    m_heldAutomation.deliverHeld(m_hostParameterEvents);
    if (m_readHostParameterEvents) {
        m_heldAutomation.read(m_readHostParameterEvents, m_hostParameterEvents);
    }
    // Example: `out` has room for 100 events, 30 UI changes wait and the host sent 90 mapped
    // points, 25 of them followed by later ones of their slot. The host gets 100 - 30 = 70 places,
    // so min(90 - 70, 25) = 20 superseded points are dropped and the rest fit. With only 15
    // superseded, 15 are dropped and 5 points stay in m_hostParameterEvents for the next block.
    auto const collected = collectAutomationEvents(resources.hostAutomation, m_hostParameterEvents, m_guiEvents, out);
    // This only notes the changes as taken. They count as applied when process() calls blockDone()
    // after rendering, so the message thread does not settle a value before the block has
    // published it.
    m_guiEventTickets.taken(collected.uiTaken);
    // Counted here and logged later by logDroppedHostEvents() from the timer, which keeps logging
    // off the audio thread.
    m_supersededAutomation.add(collected.hostSuperseded);
}

// The engine's MIDI callback on the audio thread. In a fade block it leaves the buffer untouched,
// and process() then has the host's events kept for the incoming engine.
void EngineCore::Implementation::readMidi(MidiEventBuffer& buffer, std::size_t frames) noexcept
{
    if (m_executor.inFadeBlock()) {
        return; // the outgoing engine's fade block: its notes are the incoming engine's
    }
    // What earlier blocks left comes first, at sample 0; the block's own
    // events follow without overwriting it (what does not fit waits for the
    // next block), so that a note-off never overtakes its note-on.
    m_heldMidi.deliverHeld(buffer);
    // UI messages take only the places that the held events left free; those that do not fit
    // remain in m_midiMessages. The host's reader runs inside this call, through
    // m_readHeldAndHostMidi.
    readMidiInputBlock(m_midiMessages, m_readHeldAndHostMidi, buffer, frames);
    // Comes after the block's input is complete, so m_heldMidi sees the buffer with the held, UI
    // and host events all in it.
    m_heldMidi.delivered(buffer);
}

void EngineCore::Implementation::process(std::size_t numFrames, Transport::PlayheadInfo const& playhead,
                                         bool nonRealtime) noexcept
{
    // All reading of input and writing of output for the block happens inside this call, through
    // the callbacks that translate() gave the engine. The steps below rely on it having finished.
    m_executor.process(numFrames, playhead, nonRealtime);
    // Turns the changes taken in this block into applied ones. If readAutomation() took 3 changes,
    // the applied count grows by 3 here; a fade block took none, so nothing is written.
    m_guiEventTickets.blockDone();
    // In a fade block both input callbacks returned early, so the host's events of this block have
    // not been fetched yet and must be fetched now, before the host moves on.
    if (m_executor.inFadeBlock()) {
        keepHostEventsOfFadeBlock();
    } else {
        m_heldMidi.blockDone();
        // Without the clear, old points would stay in the buffer and be played by whichever engine
        // arrives next, long after the host sent them.
        if (!m_heldAutomation.blockDone()) {
            m_hostParameterEvents.clear(); // what waited from a block before, with no engine to read it
        }
    }
}

// Called by process() after the executor, in place of the normal end-of-block steps. Either host
// reader may be empty, in which case there is nothing to keep for it.
void EngineCore::Implementation::keepHostEventsOfFadeBlock() noexcept
{
    // The incoming engine plays them a block late, all at its sample 0 and in
    // their order, after anything still held. The UI's notes and changes
    // wait in their queues.
    if (m_readMidiInput) {
        m_heldMidi.keep(m_readMidiInput);
    }
    if (m_readHostParameterEvents) {
        m_heldAutomation.keep(m_readHostParameterEvents);
    }
}

// Runs on each timer tick. A count of zero fails its test, so a tick without new losses logs
// nothing.
void EngineCore::Implementation::logDroppedHostEvents()
{
    if (auto const midi = m_heldMidi.lost().takeNew()) {
        VESK_LOG_WARN << "Dropped " << midi << " host MIDI events: a block held more than the engine's "
                      << MidiEventBuffer::capacity();
    }
    if (auto const automation = m_heldAutomation.lost().takeNew()) {
        VESK_LOG_WARN << "Dropped " << automation << " host automation events: a block held more than the engine's "
                      << HostParameterEventBuffer::capacity();
    }
    if (auto const superseded = m_supersededAutomation.takeNew()) {
        VESK_LOG_WARN << "Dropped " << superseded << " host automation points followed by later ones of their "
                      << "parameters: a block held more than the engine's " << AutomationEventBuffer::capacity()
                      << " parameter changes";
    }
}

void EngineCore::Implementation::writeAudio(float const* samples, std::size_t count, std::size_t channel) noexcept
{
    // Without an output callback the engine still renders and its samples are discarded, so input,
    // parameters and notifications go on as usual.
    if (m_writeAudioOutput) {
        m_writeAudioOutput(samples, count, channel);
    }
}

void EngineCore::Implementation::installNullGraph()
{
    // Creates its modules through the process-wide registry and with a fresh context, so
    // installModuleFactory() must have run and the members that getContext() reads must already be
    // set.
    buildNullGraph<&ModuleGraph::createModuleForUUID, &ModuleGraph::migrateModuleForUUID>(m_graph, getContext());
}

// Gives null when the translation yields no graph. The callers differ: updateGraph() leaves the
// running engine in place, resetGraph() returns no engine, and buildEngine(ModuleGraph const&)
// throws.
std::unique_ptr<ProcessorGraph> EngineCore::Implementation::translate(ModuleGraph const& graph)
{
    // Made before the translation because the automation callback captures it. That shared pointer
    // is what keeps the table and the module instances alive for as long as the callback exists.
    auto resources = std::make_shared<EngineResources>();
    // Copies the shared pointers, not the slots: a module removed from the graph by a later edit
    // stays alive while an engine built from this one still uses it.
    resources->instances.assign(graph.slots.begin(), graph.slots.end());
    auto result = GraphTranslation::translateModuleGraph(
        graph, m_midiLearnTarget.has_value(), m_settings,
        [this, resources](AutomationEventBuffer& out, bool handingOver) {
            readAutomation(*resources, out, handingOver);
        },
        [this](MidiEventBuffer& buffer, std::size_t frames) { readMidi(buffer, frames); },
        [this](float const* samples, std::size_t count, std::size_t channel) { writeAudio(samples, count, channel); });
    if (!result || !result->translationGraph) {
        return nullptr;
    }
    // Written before the engine reaches the audio thread; the hand-over orders it.
    resources->hostAutomation = HostAutomationTable(graph, *result->translationGraph);
    // The automation interface leaves through m_automation, where the next buildEngine() picks it
    // up. When the graph offers none, the previous interface stays in place. Translating a second
    // graph before building the first would pair the first engine with the wrong interface.
    if (auto const& automation = result->translationGraph->automationProcessor()) {
        if (auto interface = automation->getAutomationProcessorInterface()) {
            m_automation = std::move(interface);
        }
    }
    return result;
}

// Expects `processorGraph` to be the latest result of translate() for this same `graph`, since it
// combines it with m_automation and takes the instance numbering from `graph`.
std::unique_ptr<EngineGraph> EngineCore::Implementation::buildEngine(ProcessorGraph const& processorGraph,
                                                                     ModuleGraph const& graph)
{
    auto processing = Processing::BuildWithProcessorGraph(processorGraph, m_settings, currentWorkgroup());
    auto engine = std::make_unique<EngineGraph>(EngineGraph{m_automation, std::move(processing)});
    // All engines write to the same queue, so onTimer() has a single place to drain, whichever
    // engine is playing.
    engine->processing->notificationQueue = m_notifications;
    attachWireActivity(*engine->processing, graph);
    return engine;
}

std::unique_ptr<EngineGraph> EngineCore::Implementation::buildEngine(ModuleGraph const& graph)
{
    auto const processorGraph = translate(graph);
    if (!processorGraph) {
        // Thrown before commitWithEngine() exchanges the graphs, so a graph that cannot be
        // translated leaves the current graph and engine as they were.
        throw std::runtime_error("The module graph gave no processing graph");
    }
    return buildEngine(*processorGraph, graph);
}

void EngineCore::Implementation::attachWireActivity(Processing& plan, ModuleGraph const& graph)
{
    // The entries hold views of the slots' ids and raw processor pointers, so the list is good
    // only while `graph` is unchanged, which holds for the length of this method.
    std::vector<WireActivityFeedback::Instance> instances;
    instances.reserve(graph.slots.size());
    for (auto const& slot : graph.slots) {
        // A slot without a module is still listed, with a null processor, so the numbering covers
        // all instances of the graph.
        instances.emplace_back(slot->instanceID, slot->module ? slot->module->getProcessor().get() : nullptr);
    }
    // Has to come before generation() is read below: it starts the new generation, and a plan
    // stamped with the old number would have its reports discarded.
    auto const ids = m_wireActivity.beginGeneration(instances);
    plan.wireActivitySwitch = m_wireActivity.activitySwitch();
    plan.wireActivityQueue = m_wireActivity.queue();
    plan.wireActivityGeneration = m_wireActivity.generation();
    for (auto& node : plan.nodes) {
        auto const it = ids.find(node->processor.get());
        // A node whose processor belongs to no instance gets -1. When instances a and b share one
        // processor, its node carries the id of a, the first in order.
        node->wireActivityId = it == ids.end() ? -1 : it->second;
    }
}

// Does everything that can refuse the edit first: the checks, then the complete build of the
// engine. An exception up to that point leaves the current graph playing. The returned engine is
// null for an empty new graph, and otherwise the caller has to pass it on to the executor.
std::unique_ptr<EngineGraph> EngineCore::Implementation::commitWithEngine(Visitor& visitor)
{
    visitor.verifyGraph();
    visitor.verifySignals();
    std::unique_ptr<EngineGraph> engine;
    if (!visitor.newGraph.slots.empty()) {
        engine = buildEngine(visitor.newGraph);
    }
    try {
        visitor.swapGraph();
    } catch (...) {
        // The exchange itself cannot fail, only what follows it (the records,
        // the host's new parameter names). The new graph is in place by then,
        // so its engine goes to the audio thread before the failure is reported.
        if (engine) {
            m_executor.pushNextEngine(std::move(engine), true);
        } else {
            // No engine was built because the new graph is empty. updateGraph() fills it with the
            // null graph and builds an engine for that, so the old engine does not go on playing a
            // graph that is gone.
            updateGraph(true);
        }
        throw;
    }
    return engine;
}

// Rebuilds the engine from the current graph. An exception from building or handing over is logged
// and the running engine plays on; one from installNullGraph() or translate() lies outside the try
// block and reaches the caller.
void EngineCore::Implementation::updateGraph(bool needsFade)
{
    if (m_graph.slots.empty()) {
        installNullGraph();
    }
    auto const processorGraph = translate(m_graph);
    if (!processorGraph) {
        return;
    }
    try {
        m_executor.pushNextEngine(buildEngine(*processorGraph, m_graph), needsFade);
    } catch (std::exception const& e) {
        VESK_LOG_ERROR << "Error while rebuilding processing graph: " << e.what();
    }
}

// Also called from the constructor's initialiser list to give m_executor its first engine. The
// members used on the way, among them m_graph, m_settings, m_notifications, m_workgroups and
// m_wireActivity, must therefore be declared before m_executor in the class.
std::unique_ptr<EngineGraph> EngineCore::Implementation::resetGraph()
{
    // Must precede translate(), which passes on whether a learn target is set; otherwise the fresh
    // engine would be translated as if learning were still armed.
    m_midiLearnTarget.reset();
    if (m_graph.slots.empty()) {
        installNullGraph();
    }
    auto const processorGraph = translate(m_graph);
    if (!processorGraph) {
        return nullptr;
    }
    try {
        return buildEngine(*processorGraph, m_graph);
    } catch (std::exception const& e) {
        VESK_LOG_ERROR << "Error while rebuilding processing graph: " << e.what();
        return nullptr;
    }
}

// Clears buffers that readAutomation() and readMidi() use on the audio thread, so it must not
// overlap with process().
void EngineCore::Implementation::reset(float sampleRate, std::size_t blockSize)
{
    // Done first, while the session's module can still be told to stop and before a new engine
    // replaces the one playing the audition.
    m_zonePreview.stopFromHost();
    // Must be set before resetGraph(), because both the translation and the plan are made for
    // these settings.
    m_settings = ProcessingSettings{sampleRate, blockSize};
    m_executor.reset(resetGraph());
    // The fresh engine starts afresh: nothing of a block before the reset.
    m_heldMidi.clear();
    m_heldAutomation.clear();
    m_hostParameterEvents.clear();
}

void EngineCore::Implementation::setWorkgroup(concurrency::Workgroup const& workgroup) noexcept
{
    // Published for plans built later, even when it is empty. The running engine is updated
    // separately below, and only with a workgroup that is not empty.
    m_workgroups.publish(workgroup);
    if (workgroup && m_executor.hasCurrentEngine()) {
        m_executor.updateWorkgroup(workgroup);
    }
}

// ---- timer ----------------------------------------------------------------------------

void EngineCore::Implementation::onTimer()
{
    // Read before the notifications are drained. Suppose a block applies change 5 between the two
    // steps: in this order its count waits for the next tick. The other way round, change 5 would
    // be settled while the notifications of its block were still in the ring.
    auto const applied = m_guiEventTickets.newlyApplied();
    collectRealtimeNotifications(*m_notifications, RealtimeNotificationConsumer(*this, *m_changes, *m_errors));
    if (applied) {
        // The published values now hold the UI changes up to `applied`, or
        // what the processors made of the parameters after them.
        for (auto const& entry : m_graph.parameterIndex.left) {
            // Every parameter is offered the count, and its ticket decides. A change still waiting
            // for room has the highest possible ticket, which the count never reaches, so it stays
            // queued.
            settleQueuedParameterValue(*entry.second, *applied);
        }
    }
    // Follows the settling, at a point where blocks have probably made room in the ring. A change
    // that found the ring full would otherwise wait until the user moved the control again.
    sendUnsentParameterValues();
    m_wireActivity.collect(
        [this](std::string_view instanceId) -> Module const* {
            ModuleSlot const* slot = m_graph.findInstanceForId(instanceId);
            // A null answer, for an instance that is gone or has no module, makes the collector
            // drop the report.
            return slot == nullptr ? nullptr : slot->module.get();
        },
        *m_changes);
    m_needsSamplePurge = m_executor.clearDisposalQueue();
    m_zonePreview.onTimer();
    logDroppedHostEvents();
}

std::optional<ParameterMappingKey> EngineCore::Implementation::keyForParameter(BaseParameter const* parameter) const
{
    return m_graph.idForParameter(parameter);
}

std::optional<ObservableMappingKey> EngineCore::Implementation::keyForObservable(BaseObservable const* observable) const
{
    return m_graph.idForObservable(observable);
}

std::optional<std::string> EngineCore::Implementation::instanceIdForModule(Module const* module) const
{
    // Null means that the module is no longer in the graph; the caller then drops its
    // notification, since no id is left to report it under.
    if (ModuleSlot const* slot = m_graph.findInstanceForModule(module)) {
        return slot->instanceID;
    }
    return std::nullopt;
}

void EngineCore::Implementation::onMidiLearnCompleted(std::uint8_t controller)
{
    // The timer step must go on with the other notifications.
    try {
        // Not a recursion: the called method differs in the capitals of MIDI. This wrapper only
        // adds the catch.
        onMIDILearnCompleted(controller);
    } catch (std::exception const& e) {
        // Converted to unsigned because a std::uint8_t would be printed as a character, not as a
        // number.
        VESK_LOG_ERROR << "MIDI learn could not map controller " << unsigned{controller} << ": " << e.what();
    }
}

// ---- facade ---------------------------------------------------------------------------

EngineCore::EngineCore(ReadMidiInput readMidiInput, ReadHostParameterEvents readHostParameterEvents,
                       WriteAudioOutput writeAudioOutput, std::shared_ptr<ChangeCollectionWritable> changes,
                       std::shared_ptr<ErrorCollectionWritable> errors,
                       std::shared_ptr<HostAutomationInterface const> hostAutomation, Identity identity,
                       SampleManagement::SampleDataRegistryInterface& sampleRegistry, CreateModule createModule,
                       MigrateModule migrateModule, ResolveResourcePath resolveResourcePath)
{
    // Checked here because onTimer() dereferences the collections without a test. The MIDI,
    // automation and output callbacks may be empty; they are tested where they are used.
    if (!changes || !errors || !hostAutomation) {
        throw std::invalid_argument("The engine core needs change and error collections and a host automation");
    }
    // Before the first engine: the null graph creates its modules through them.
    Implementation::installModuleFactory(std::move(createModule), std::move(migrateModule));
    // Constructing the Implementation already installs a null graph and builds the first engine,
    // so the callbacks must be ready for use when they are passed in.
    m_implementation = std::make_unique<Implementation>(
        std::move(readMidiInput), std::move(readHostParameterEvents), std::move(writeAudioOutput), std::move(changes),
        std::move(errors), std::move(hostAutomation), std::move(identity), sampleRegistry,
        std::move(resolveResourcePath));
}

EngineCore::~EngineCore() = default;

// The three overloads fix which alternative the InputValue holds. That matters because
// checkParameterMessage() throws when the kind of the value does not match the kind of the
// parameter.
void EngineCore::onParameterMessage(std::string const& instanceId, std::string const& parameterId, double value)
{
    m_implementation->onParameterMessage(instanceId, parameterId, InputValue(value));
}
void EngineCore::onParameterMessage(std::string const& instanceId, std::string const& parameterId, long long value)
{
    m_implementation->onParameterMessage(instanceId, parameterId, InputValue(std::int64_t{value}));
}
void EngineCore::onParameterMessage(std::string const& instanceId, std::string const& parameterId, bool value)
{
    m_implementation->onParameterMessage(instanceId, parameterId, InputValue(value));
}
void EngineCore::onParameterGesture(std::string const& instanceId, std::string const& parameterId, bool begin)
{
    m_implementation->onParameterGesture(instanceId, parameterId, begin);
}

void EngineCore::onParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId,
                                               std::uint8_t cc)
{
    m_implementation->onParameterMidiMappingMessage(instanceId, parameterId, cc);
}
void EngineCore::onRemoveParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId)
{
    m_implementation->onRemoveParameterMidiMappingMessage(instanceId, parameterId);
}
void EngineCore::onArmMidiLearnMessage(std::string const& instanceId, std::string const& parameterId)
{
    m_implementation->onArmMidiLearnMessage(instanceId, parameterId);
}
void EngineCore::onDisarmMidiLearnMessage() { m_implementation->onDisarmMidiLearnMessage(); }
void EngineCore::onMidiMessage(MIDI::Message message) noexcept { m_implementation->onMidiMessage(message); }

void EngineCore::onAssignHostParameterMessage(std::string const& instanceId, std::string const& parameterId,
                                              std::uint16_t index)
{
    m_implementation->onAssignHostParameterMessage(instanceId, parameterId, index);
}
void EngineCore::onRemoveHostParameterMessage(std::string const& instanceId, std::string const& parameterId)
{
    m_implementation->onRemoveHostParameterMessage(instanceId, parameterId);
}
void EngineCore::onRenameHostParameterMessage(std::uint16_t index, std::string const& name)
{
    m_implementation->onRenameHostParameterMessage(index, name);
}

void EngineCore::onPropertyMessage(std::string const& instanceId, std::string const& propertyId,
                                   PropertyValue const& value)
{
    // A single change travels as a batch of one, without collections of its own, so both entry
    // points share one implementation. The last argument tells it which of the two was used.
    m_implementation->onPropertyMessages({PropertyChange{instanceId, propertyId, value}}, nullptr, nullptr, true);
}
void EngineCore::onPropertyMessages(std::vector<PropertyChange> const& changes,
                                    ChangeCollectionWritable* changeCollection,
                                    ErrorCollectionWritable* errorCollection)
{
    m_implementation->onPropertyMessages(changes, changeCollection, errorCollection, false);
}
void EngineCore::onUpdateInstanceAnnotation(std::string const& instanceId, Annotation const& annotation)
{
    m_implementation->onUpdateInstanceAnnotation(instanceId, annotation);
}

// Being noexcept, it would end the process if an exception got out, so the implementation must
// deal with every failure itself. The same holds for onRestoreModuleGraph().
void EngineCore::onChangeModuleGraph(Commands::GridChange const& change, PresetLoader const& presetLoader) noexcept
{
    m_implementation->onChangeModuleGraph(change, presetLoader);
}
bool EngineCore::onRestoreModuleGraph(Commands::GridState const& gridState,
                                      std::vector<ModuleInstanceDescriptor> instances,
                                      std::vector<ModuleInstanceDescriptor> patchInstances, CCMap const& ccMap,
                                      ParameterControlConnectionsDescriptor const& signalMap,
                                      HostAutomationMappingDescriptor const& hostAutomation,
                                      std::size_t buildBudget, std::size_t storedDocument) noexcept
{
    return m_implementation->onRestoreModuleGraph(gridState, std::move(instances), std::move(patchInstances), ccMap,
                                                  signalMap, hostAutomation, buildBudget, storedDocument);
}
void EngineCore::resetModuleGraph() { m_implementation->resetModuleGraph(); }
void EngineCore::remapInstanceIds(std::map<std::string, std::string> const& idMap)
{
    m_implementation->remapInstanceIds(idMap);
}
void EngineCore::onPrintModuleGraph(boost::filesystem::path const& path) const
{
    m_implementation->onPrintModuleGraph(path);
}

void EngineCore::onZonePreviewStart(std::string const& instanceId, std::string const& zoneId,
                                    std::string const& sessionId, bool loop)
{
    m_implementation->onZonePreviewStart(instanceId, zoneId, sessionId, loop);
}
void EngineCore::onZonePreviewStop(std::string const& instanceId, std::string const& sessionId)
{
    m_implementation->onZonePreviewStop(instanceId, sessionId);
}
void EngineCore::stopZonePreview() { m_implementation->stopZonePreview(); }

void EngineCore::updateGraph(bool needsFade) { m_implementation->updateGraph(needsFade); }
void EngineCore::reset(float sampleRate, std::size_t blockSize) { m_implementation->reset(sampleRate, blockSize); }
void EngineCore::setWireActivityFeedbackEnabled(bool enabled) noexcept
{
    m_implementation->setWireActivityFeedbackEnabled(enabled);
}
void EngineCore::setWorkgroup(concurrency::Workgroup const& workgroup) noexcept
{
    m_implementation->setWorkgroup(workgroup);
}
void EngineCore::process(std::size_t numFrames, Transport::PlayheadInfo const& playhead, bool nonRealtime) noexcept
{
    m_implementation->process(numFrames, playhead, nonRealtime);
}
void EngineCore::onTimer() { m_implementation->onTimer(); }
MidiKeyState const& EngineCore::hostMidiKeys() const noexcept { return m_implementation->hostMidiKeys(); }
bool EngineCore::needsSamplePurge() noexcept { return m_implementation->needsSamplePurge(); }

// ---- queries --------------------------------------------------------------------------

std::string_view EngineCore::identity() const noexcept { return m_implementation->identity(); }

// Gives null for an unknown id and for a slot without a module alike. The slot keeps ownership,
// and an edit of the graph may destroy the module, so callers should ask again rather than store
// the pointer.
Module* EngineCore::getModuleInstance(std::string_view instanceId) const noexcept
{
    ModuleSlot const* slot = m_implementation->graph().findInstanceForId(instanceId);
    return slot == nullptr ? nullptr : slot->module.get();
}

std::optional<ModuleInstanceDescriptor> EngineCore::getModuleInstanceDescriptor(std::string_view instanceId) const
{
    ModuleSlot const* slot = m_implementation->graph().findInstanceForId(instanceId);
    // The accessor is handed only slots that have a module; a slot without one gives the same
    // empty answer as an unknown id. The two queries below follow the same rule.
    if (slot == nullptr || !slot->module) {
        return std::nullopt;
    }
    return ModuleGraphAccess::getModuleInstanceDescriptor(*slot);
}

std::optional<DeviceDescriptor> EngineCore::getDeviceDescriptorForInstance(std::string_view instanceId) const
{
    ModuleSlot const* slot = m_implementation->graph().findInstanceForId(instanceId);
    if (slot == nullptr || !slot->module) {
        return std::nullopt;
    }
    return ModuleGraphAccess::getDeviceDescriptor(*slot);
}

std::optional<ModuleDescriptor> EngineCore::getModuleDescriptorForInstance(std::string_view instanceId) const
{
    ModuleSlot const* slot = m_implementation->graph().findInstanceForId(instanceId);
    if (slot == nullptr || !slot->module) {
        return std::nullopt;
    }
    return ModuleGraphAccess::getModuleDescriptorForInstance(*slot);
}

std::vector<ModuleInstanceDescriptor> EngineCore::getInstantiatedModules() const
{
    return ModuleGraphAccess::getInstantiatedModuleDescriptors(m_implementation->graph());
}

std::size_t EngineCore::heldByValues() const
{
    auto const values = detail::heldByValues(m_implementation->graph());
    return values.held + values.passing;
}
// Worked out from the current graph at each call, unlike lastLoadCharge(), which returns a stored
// figure.
std::size_t EngineCore::instrumentCharge() const
{
    return detail::instrumentCharge(m_implementation->graph()).total();
}
std::size_t EngineCore::lastLoadCharge() const noexcept { return m_implementation->m_lastLoadCharge; }
std::size_t EngineCore::loadLimit() const noexcept { return m_implementation->m_loadLimit; }
void EngineCore::setLoadLimit(std::size_t bytes) noexcept { m_implementation->m_loadLimit = bytes; }

std::vector<ModuleInstanceDescriptor> EngineCore::getInstancesForPatch() const
{
    return ModuleGraphAccess::getInstantiatedModuleDescriptorsForPatch(m_implementation->graph());
}

std::optional<ParameterMappingKey> EngineCore::getMidiLearnTarget() const
{
    return m_implementation->midiLearnTarget();
}

// Returns a copy, so the caller's map does not follow later changes to the graph.
EngineCore::CCMap EngineCore::getMidiCCMapping() const { return m_implementation->graph().ccMappings; }

std::map<std::uint16_t, ParameterMappingKey> EngineCore::getHostAutomationMap() const
{
    return ModuleGraphAccess::generateHostAutomationMappingTable(m_implementation->graph());
}

// Names are kept apart from the mapping: a slot can have a user's name while no parameter is
// mapped to it, so an index found here may be absent from getHostAutomationMap().
std::map<std::uint16_t, std::string> EngineCore::getHostAutomationNaming() const
{
    return m_implementation->hostParameterNames();
}

Notifications::GridChange EngineCore::getGridChangeNotification() const
{
    return ModuleGraphAccess::getGridChangeNotification(m_implementation->graph());
}

GridState<Notifications::Notification_tag> EngineCore::getGridSaveState() const
{
    return ModuleGraphAccess::getGridSaveState(m_implementation->graph());
}

ParameterControlConnectionsDescriptor EngineCore::getParameterControlConnections() const
{
    return ModuleGraphAccess::getParameterControlConnections(m_implementation->graph());
}

std::vector<DeviceDescriptor> EngineCore::getDevicesWithAssets() const
{
    return ModuleGraphAccess::getDevicesWithAssets(m_implementation->graph());
}

} // namespace Vesk::Engine
