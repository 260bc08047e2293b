#include "Plugin/SamplerAudioProcessor.h"

#include "Json/Json.h"
#include "Logging/LoggerInit.h"
#include "Logging/Logging.h"
#include "Platform/Platform.h"
#include "SampleManagement/SampleDataRegistry.h"
#include "Plugin/SamplerAudioProcessorEditor.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

namespace Vesk {

namespace {

std::string describe(std::exception_ptr const& error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return Json::errorText(e);
    } catch (...) {
        return "unknown error";
    }
}

/// In a host's process the allocator maps memory as it needs it: reserving
/// its arena up front there crashes inside the allocator (seen in Ardour,
/// which locks the memory of its process).
int noArenaReservation(std::size_t, bool, bool)
{
    return -1;
}

void setUpLogging() noexcept
{
    try {
        Logging::LoggerInit::Initialise(Logging::SetupType::PluginInstance, Platform::getProductDataDirectory());
    } catch (...) {
        // No usable data folder: the plug-in runs without a log file.
    }
}

/// How long a teardown waits for a call to the host that is in progress on
/// another thread: one of the instance's, or any instance's on the message
/// thread the teardown needs. A host that holds a lock of its own while it
/// destroys the instance keeps such a call waiting until the teardown returns.
constexpr int hostCallPatienceMs = 250;

} // namespace

/// The instance as the core's callbacks, the timer's ticks and posted
/// notifications reach it, and the host automation the engine calls. It is
/// shared with every such call in progress and outlives the instance while
/// one holds it. A call runs only while the instance is open; the teardown
/// closes it under a lock held only briefly, after which no call begins.
/// Every call makes its host call last and touches nothing of the instance
/// after it: the host may hold that call while it destroys the instance. A
/// call is marked as a call to the host, which a teardown of any instance
/// waiting for the message thread learns from.
class SamplerAudioProcessor::HostLink final : public Engine::HostAutomationInterface,
                                              public std::enable_shared_from_this<HostLink> {
public:
    HostLink(SamplerAudioProcessor& processor, Plugin::HostParameterTable table)
        : m_processor(&processor)
        , m_table(std::move(table))
    {
    }

    /// Runs `call` on the instance unless it is closed.
    template <typename Call>
    void run(Call&& call) const
    {
        SamplerAudioProcessor* processor = nullptr;
        {
            std::scoped_lock const lock(m_mutex);
            if (m_processor == nullptr) {
                return;
            }
            processor = m_processor;
            m_calls.push_back(std::this_thread::get_id());
        }
        struct End {
            HostLink const& link;
            ~End() { link.endCall(); }
        } const end{*this};
        Plugin::ScopedHostCall const hostCall;
        std::forward<Call>(call)(*processor);
    }

    /// No call begins after this. Waits until `patience` for calls in
    /// progress on other threads; false when one still runs.
    bool close(std::chrono::steady_clock::time_point patience)
    {
        std::unique_lock lock(m_mutex);
        m_processor = nullptr;
        auto const here = std::this_thread::get_id();
        return m_callEnded.wait_until(lock, patience, [&] {
            return std::all_of(m_calls.begin(), m_calls.end(), [&](std::thread::id t) { return t == here; });
        });
    }

    /// Message thread: tells the host later that parameter info changed,
    /// once for every request made before the message runs.
    void announceParameterInfoLater()
    {
        if (m_announcementPending.exchange(true)) {
            return;
        }
        bool const posted = juce::MessageManager::callAsync([link = shared_from_this()] {
            link->m_announcementPending.store(false);
            link->run([](SamplerAudioProcessor& processor) {
                processor.updateHostDisplay(ChangeDetails{}.withParameterInfoChanged(true));
            });
        });
        if (!posted) {
            m_announcementPending.store(false);
        }
    }

    void updateParameterFormatters(Formatters const& formatters) const override
    {
        run([&](SamplerAudioProcessor&) { m_table.updateParameterFormatters(formatters); });
    }
    void updateParameterNames(Names const& names) const override
    {
        run([&](SamplerAudioProcessor&) { m_table.updateParameterNames(names); });
    }
    void updateParameterName(std::uint16_t index, std::optional<std::string> const& name) const override
    {
        run([&](SamplerAudioProcessor&) { m_table.updateParameterName(index, name); });
    }
    void beginChangeGesture(std::uint16_t index) const override
    {
        run([&](SamplerAudioProcessor&) { m_table.beginChangeGesture(index); });
    }
    void endChangeGesture(std::uint16_t index) const override
    {
        run([&](SamplerAudioProcessor&) { m_table.endChangeGesture(index); });
    }
    void changeParameter(std::uint16_t index, float value) const override
    {
        run([&](SamplerAudioProcessor&) { m_table.changeParameter(index, value); });
    }

private:
    void endCall() const
    {
        {
            std::scoped_lock const lock(m_mutex);
            m_calls.erase(std::find(m_calls.begin(), m_calls.end(), std::this_thread::get_id()));
        }
        m_callEnded.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_callEnded;
    SamplerAudioProcessor* m_processor;       // null once closed
    mutable std::vector<std::thread::id> m_calls; // the threads of the calls in progress
    std::atomic<bool> m_announcementPending{false};
    Plugin::HostParameterTable const m_table; // its slots are the instance's: used in calls only
};

std::string_view SamplerAudioProcessor::pluginTypeText(WrapperType type) noexcept
{
    switch (type) {
    case wrapperType_VST3:
        return "VST3";
    case wrapperType_AudioUnit:
        return "AU";
    case wrapperType_AAX:
        return "AAX";
    case wrapperType_Standalone:
        return "Standalone";
    case wrapperType_LV2:
        return "LV2";
    default:
        return "unknown";
    }
}

SamplerAudioProcessor::SamplerAudioProcessor()
    : juce::AudioProcessor(BusesProperties().withOutput("1/2", juce::AudioChannelSet::stereo(), true))
{
    auto const host = Plugin::detectHostKind();
    auto const idPrefix = Plugin::hostParameterIdPrefix(wrapperType);
    m_parameters.reserve(Engine::hostParameterCount);
    for (std::uint16_t index = 0; index < Engine::hostParameterCount; ++index) {
        m_parameters.push_back(std::make_unique<Plugin::HostParameter>(index, host, m_poll, idPrefix));
        m_parameterSlots[index] = m_parameters.back().get();
    }
    Plugin::HostParameterTable::Slots slots{};
    std::copy(m_parameterSlots.begin(), m_parameterSlots.end(), slots.begin());
    // The table runs only in calls through the link.
    m_link = std::make_shared<HostLink>(
        *this, Plugin::HostParameterTable(
                   slots, Plugin::HostParameterTable::HostCalls{
                              [this] { parameterInfoChanged(); },
                              [this](std::uint16_t index) { m_parameterSlots[index]->beginChangeGesture(); },
                              [this](std::uint16_t index) { m_parameterSlots[index]->endChangeGesture(); },
                              [this](std::uint16_t index, float value) {
                                  m_parameterSlots[index]->setValueNotifyingHost(value);
                              },
                          }));

    auto const pluginType = pluginTypeText(wrapperType);
    if (wrapperType != wrapperType_Undefined) {
        SampleManagement::SampleDataRegistrySingleton::setReserveCall(&noArenaReservation);
    }
    Plugin::onMessageThread([&] {
        m_core = std::make_shared<TarnProcessor>(
            [this](Engine::MidiEventBuffer& buffer) { m_io.readMidiInput(buffer); },
            [this](Engine::HostParameterEventBuffer& buffer) { m_io.readHostParameterEvents(buffer); },
            [this](float const* samples, std::size_t count, std::size_t channel) {
                m_io.writeAudioOutput(samples, count, channel);
            },
            [link = m_link](bool nonParameterState) {
                link->run([&](SamplerAudioProcessor& processor) { processor.notifyHostChanged(nonParameterState); });
            },
            [link = m_link] { link->run([](SamplerAudioProcessor& processor) { processor.markHostStateDirty(); }); },
            versionText, pluginType, m_link, nullptr, nullptr, nullptr, Plugin::makeMessageThreadRunner());
        // A tick shares the core: a teardown on another thread does not wait for it.
        m_updateTimer.emplace(updatePeriodMs, [core = m_core] {
            try {
                core->onTimer();
            } catch (std::exception const& e) {
                VESK_LOG_ERROR << "Timer tick failed: " << Json::errorText(e);
            }
        });
    });
    m_engineCore = m_core.get();
    // A block of more host MIDI than the ring holds drops what ends nothing
    // the engine has sounding before a note-off that ends a note.
    m_io.midi.setKeysBefore(&m_engineCore->getCore().hostMidiKeys());

    if (!Engine::prepareBlockProcessing(m_converter, m_io, Engine::ResampleProcessor::engineRate, 128)) {
        throw std::runtime_error("Unable to create sample rate converter");
    }
    if (wrapperType != wrapperType_Standalone) {
        setUpLogging();
    }
    m_updateTimer->start();

    auto root = std::make_unique<juce::AudioProcessorParameterGroup>(
        juce::String(std::string(Plugin::hostParameterGroups[0].id)),
        juce::String(std::string(Plugin::hostParameterGroups[0].name)),
        juce::String(std::string(Plugin::hostParameterGroups[0].separator)));
    auto extra = std::make_unique<juce::AudioProcessorParameterGroup>(
        juce::String(std::string(Plugin::hostParameterGroups[1].id)),
        juce::String(std::string(Plugin::hostParameterGroups[1].name)),
        juce::String(std::string(Plugin::hostParameterGroups[1].separator)));
    for (auto& parameter : m_parameters) {
        auto& group = parameter->index() < Plugin::hostParameterGroups[0].end ? root : extra;
        group->addChild(std::move(parameter));
    }
    m_parameters.clear();
    root->addChild(std::move(extra));
    juce::AudioProcessorParameterGroup tree;
    tree.addChild(std::move(root));
    setParameterTree(std::move(tree));
}

SamplerAudioProcessor::~SamplerAudioProcessor()
{
    // Hosts destroy instances on threads of their choosing, some while they
    // hold a lock of their own that a call to the host may wait for: one of
    // this instance's, or another instance's on the message thread, which
    // serves them all. The teardown waits for such calls for one patience.
    // First no call reaches this instance or the host any more; one in
    // progress ends on its own, on what it shares.
    auto const patience = std::chrono::steady_clock::now() + std::chrono::milliseconds(hostCallPatienceMs);
    bool const callsEnded = m_link->close(patience);
    // Then the timer and the core go on the message thread, before anything
    // they use is released; here when the message thread does not answer, or
    // when a call to the host still runs, which the message thread finishes
    // before it could take the work: one of this instance's, or past the
    // patience any call to the host the message thread is in.
    auto teardown = [this] {
        if (m_updateTimer) {
            m_updateTimer->stopTimer();
        }
        m_updateTimer.reset();
        m_engineCore = nullptr;
        m_core.reset();
    };
    std::exception_ptr error;
    if (callsEnded) {
        error = Plugin::runOnMessageThreadUnlessHeldInTheHost(teardown, patience);
    } else {
        VESK_LOG_WARN << "A call to the host did not return within " << hostCallPatienceMs
                      << " ms: the instance is torn down while it goes on";
        teardown();
    }
    if (error) {
        VESK_LOG_ERROR << "Plugin shutdown failed: " << describe(error);
    }
}

void SamplerAudioProcessor::notifyHostChanged(bool nonParameterState)
{
    // Before the host call: nothing of the instance is touched after it, and
    // a host that saves while it is told finds the flag cleared.
    m_hostNotified.store(true);
    // The latency never changes: VST3 hosts restart processing on a latency
    // change, which would reset the engine after every edit.
    updateHostDisplay(ChangeDetails{}
                          .withLatencyChanged(false)
                          .withParameterInfoChanged(true)
                          .withProgramChanged(true)
                          .withNonParameterStateChanged(nonParameterState));
}

void SamplerAudioProcessor::markHostStateDirty()
{
    if (!m_hostNotified.exchange(true)) {
        updateHostDisplay(ChangeDetails{}
                              .withLatencyChanged(false)
                              .withParameterInfoChanged(true)
                              .withProgramChanged(true)
                              .withNonParameterStateChanged(true));
    }
}

void SamplerAudioProcessor::parameterInfoChanged()
{
    if (m_stateLoading.load() && wrapperType == wrapperType_VST3) {
        m_link->announceParameterInfoLater();
    } else {
        updateHostDisplay(ChangeDetails{}.withParameterInfoChanged(true));
    }
}

std::vector<std::string> SamplerAudioProcessor::takePendingOpenFiles()
{
    return std::exchange(m_pendingOpenFiles, {});
}

bool SamplerAudioProcessor::isBusesLayoutSupported(BusesLayout const& layout) const
{
    return layout.inputBuses.isEmpty() && layout.outputBuses.size() == 1 && layout.outputBuses[0].size() == 2;
}

void SamplerAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    auto const largest = Engine::prepareBlockProcessing(m_converter, m_io, sampleRate, maximumExpectedSamplesPerBlock);
    if (!largest) {
        return;
    }
    auto const error = Plugin::runOnMessageThreadAndWait(
        [&] { m_core->getCore().reset(Engine::ResampleProcessor::engineRate, *largest); });
    if (error) {
        VESK_LOG_ERROR << "Engine reset failed: " << describe(error);
    }
}

Engine::Transport::PlayheadInfo SamplerAudioProcessor::playhead() const noexcept
{
    Engine::Transport::PlayheadInfo info;
    auto* head = getPlayHead();
    if (head == nullptr) {
        return info;
    }
    auto const position = head->getPosition();
    if (!position) {
        return info;
    }
    if (auto const seconds = position->getTimeInSeconds()) {
        info.timeInSeconds = *seconds;
    }
    if (auto const bpm = position->getBpm()) {
        info.bpm = *bpm;
    }
    if (auto const signature = position->getTimeSignature()) {
        info.timeSignature = {signature->numerator, signature->denominator};
    }
    if (auto const loop = position->getLoopPoints()) {
        info.loopPoints = {loop->ppqStart, loop->ppqEnd};
    }
    if (auto const bars = position->getBarCount()) {
        info.barCount = *bars;
    }
    if (auto const lastBar = position->getPpqPositionOfLastBarStart()) {
        info.ppqPositionOfLastBarStart = *lastBar;
    }
    if (auto const ppq = position->getPpqPosition()) {
        info.ppqPosition = *ppq;
    }
    if (auto const origin = position->getEditOriginTime()) {
        info.editOriginTime = *origin;
    }
    if (auto const hostTime = position->getHostTimeNs()) {
        info.hostTimeNs = *hostTime;
    }
    info.isPlaying = position->getIsPlaying();
    info.isRecording = position->getIsRecording();
    info.isLooping = position->getIsLooping();
    info.beatsPerSecond = info.bpm / 60.0;
    return info;
}

void SamplerAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals const noDenormals;
    auto const position = playhead();
    bool const offline = isNonRealtime();
    auto* core = m_engineCore;
    m_converter.process([&](std::size_t frames) { core->getCore().process(frames, position, offline); }, buffer, midi,
                        m_io, &m_poll);
    core->afterBlockProcessing(offline);
}

void SamplerAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto const error = Plugin::runOnMessageThreadAndWait([&] {
        std::ostringstream out;
        try {
            m_core->projectSaveToHost(out);
        } catch (...) {
            VESK_LOG_ERROR << "Plugin state save failed: " << describe(std::current_exception());
            if (m_lastGoodChunk && !m_lastGoodChunk->empty()) {
                destData.append(m_lastGoodChunk->data(), m_lastGoodChunk->size());
            }
            m_hostNotified.store(false);
            return;
        }
        auto const bytes = std::move(out).str();
        if (!bytes.empty()) {
            destData.append(bytes.data(), bytes.size());
        }
        m_lastGoodChunk.emplace(bytes.begin(), bytes.end());
        VESK_LOG_INFO << "Plugin state saved to host";
        m_hostNotified.store(false);
    });
    if (error) {
        VESK_LOG_ERROR << "Plugin state save failed: " << describe(error);
    }
}

void SamplerAudioProcessor::setStateInformation(void const* data, int sizeInBytes)
{
    m_stateLoading.store(true);
    if (data != nullptr && sizeInBytes > 0) {
        std::span const chunk(static_cast<std::uint8_t const*>(data), static_cast<std::size_t>(sizeInBytes));
        auto const error = Plugin::runOnMessageThreadAndWait([&] {
            m_core->projectLoadFromHost(chunk);
            m_lastGoodChunk.emplace(chunk.begin(), chunk.end());
            detail::restoreComponentSizeFromUiState(m_core->uiState(), getActiveEditor());
        });
        if (error) {
            VESK_LOG_ERROR << "Plugin state restore failed: " << describe(error);
        }
    }
    m_stateLoading.store(false);
}

juce::AudioProcessorEditor* SamplerAudioProcessor::createEditor()
{
    auto* editor = new SamplerAudioProcessorEditor(*this, m_core->frontendFlavor);
    detail::restoreComponentSizeFromUiState(m_core->uiState(), editor);
    editor->windowResizedSignal.connect([core = std::weak_ptr<TarnProcessor>(m_core)](EditorWindowSize size) {
        if (auto const held = core.lock()) {
            held->onUpdateUiState(detail::windowSizeUiState(size));
        }
    });
    return editor;
}

namespace detail {

void restoreComponentSizeFromUiState(boost::json::object const& uiState, juce::Component* component)
{
    if (component == nullptr) {
        return;
    }
    try {
        auto const& size = Json::asObject(Json::at(uiState, "windowSize"));
        auto const height = Json::asInt64(Json::at(size, "h"));
        auto const width = Json::asInt64(Json::at(size, "w"));
        constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max() - 1;
        if (height > 0 && width > 0 && height <= largest && width <= largest) {
            component->setBounds(component->getX(), component->getY(), static_cast<int>(width),
                                 static_cast<int>(height));
        }
    } catch (std::exception const&) {
        // A missing or malformed size leaves the component alone.
    }
}

boost::json::object windowSizeUiState(EditorWindowSize size)
{
    boost::json::object windowSize;
    windowSize["h"] = static_cast<std::int64_t>(size.height);
    windowSize["w"] = static_cast<std::int64_t>(size.width);
    return boost::json::object{{"windowSize", std::move(windowSize)}};
}

} // namespace detail

} // namespace Vesk

// The framework's wrappers create instances through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Vesk::SamplerAudioProcessor();
}
