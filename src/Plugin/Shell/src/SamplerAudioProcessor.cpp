#include "Plugin/SamplerAudioProcessor.h"

#include "Json/Json.h"
#include "Logging/LoggerInit.h"
#include "Logging/Logging.h"
#include "Platform/Platform.h"
#include "SampleManagement/SampleDataRegistry.h"
#include "Plugin/SamplerAudioProcessorEditor.h"

#include <boost/json.hpp>

#include <exception>
#include <limits>
#include <span>
#include <sstream>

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

} // namespace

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
    m_hostAutomation = std::make_shared<Plugin::HostParameterTable>(
        slots, Plugin::HostParameterTable::HostCalls{
                   [this] { parameterInfoChanged(); },
                   [this](std::uint16_t index) { m_parameterSlots[index]->beginChangeGesture(); },
                   [this](std::uint16_t index) { m_parameterSlots[index]->endChangeGesture(); },
                   [this](std::uint16_t index, float value) { m_parameterSlots[index]->setValueNotifyingHost(value); },
               });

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
            [this](bool nonParameterState) { notifyHostChanged(nonParameterState); },
            [this] { markHostStateDirty(); }, versionText, pluginType, m_hostAutomation, nullptr, nullptr, nullptr,
            Plugin::makeMessageThreadRunner());
        m_updateTimer.emplace(updatePeriodMs, [this] {
            try {
                m_core->onTimer();
            } catch (std::exception const& e) {
                VESK_LOG_ERROR << "Timer tick failed: " << Json::errorText(e);
            }
        });
    });
    m_engineCore = m_core.get();

    if (!Engine::prepareBlockProcessing(m_converter, m_io, Engine::ResampleProcessor::engineRate, 128)) {
        throw std::runtime_error("Unable to create sample rate converter");
    }
    m_parameterInfoNotifier.emplace(*this);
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
    // Hosts destroy instances on threads of their choosing: the timer, the
    // notifier and the core go on the message thread, before anything they
    // use is released. When the message thread does not answer and the work
    // runs here, stopping the timer first waits for a tick of it in progress.
    auto const error = Plugin::runOnMessageThreadAndWait([this] {
        if (m_updateTimer) {
            m_updateTimer->stopTimer();
        }
        m_parameterInfoNotifier.reset();
        m_updateTimer.reset();
        m_engineCore = nullptr;
        m_core.reset();
    });
    if (error) {
        VESK_LOG_ERROR << "Plugin shutdown failed: " << describe(error);
    }
}

void SamplerAudioProcessor::ParameterInfoChangedNotifier::handleAsyncUpdate()
{
    m_processor.updateHostDisplay(ChangeDetails{}.withParameterInfoChanged(true));
}

void SamplerAudioProcessor::notifyHostChanged(bool nonParameterState)
{
    // The latency never changes: VST3 hosts restart processing on a latency
    // change, which would reset the engine after every edit.
    updateHostDisplay(ChangeDetails{}
                          .withLatencyChanged(false)
                          .withParameterInfoChanged(true)
                          .withProgramChanged(true)
                          .withNonParameterStateChanged(nonParameterState));
    m_hostNotified.store(true);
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
        m_parameterInfoNotifier->triggerAsyncUpdate();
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
