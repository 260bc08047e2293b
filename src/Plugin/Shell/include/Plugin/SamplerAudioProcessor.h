#pragma once

// The object the host's plug-in wrapper creates for every instance: it owns
// the application core, answers the host's fixed queries, owns the 512 host
// parameters, saves and restores the host state chunk through the core,
// runs block processing and ticks the core every 25 ms on the message thread.
//
// Threads: the host calls state saves and restores, the engine reset of
// `prepareToPlay`, construction and destruction on threads of its choosing;
// everything that touches the core, the editor or the UI state runs on the
// message thread through the runner. `processBlock` runs on the audio thread
// and reaches only the engine core's `process`. The teardown waits only
// briefly for a call to the host in progress on another thread, one of the
// instance's or any instance's on the message thread (a host may hold a lock
// of its own meanwhile that the call waits for): such a call, a tick and a
// posted announcement share what they use and touch nothing of an instance
// once it is gone.

#include "Application/TarnProcessor.h"
#include "Plugin/EditorWindowSize.h"
#include "Plugin/EngineBlockIo.h"
#include "Plugin/HostAutomationSource.h"
#include "Plugin/HostParameter.h"
#include "Plugin/HostParameters.h"
#include "Plugin/MessageThread.h"
#include "Plugin/ResampleProcessor.h"

#include <boost/json/object.hpp>

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk {

class SamplerAudioProcessor final : public juce::AudioProcessor {
public:
    /// The version text the core and the host see.
    static constexpr std::string_view versionText = MORVEL_VERSION_TEXT;
    static constexpr std::int64_t updatePeriodMs = 25;

    SamplerAudioProcessor();
    ~SamplerAudioProcessor() override;

    juce::String const getName() const override { return "MORVEL"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    juce::String const getProgramName(int) override { return {}; }
    void changeProgramName(int, juce::String const&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(void const* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(BusesLayout const& layout) const override;

    /// The plug-in type text of a wrapper type.
    static std::string_view pluginTypeText(WrapperType type) noexcept;

    /// Message thread.
    TarnProcessor& core() noexcept { return *m_core; }
    std::shared_ptr<TarnProcessor> sharedCore() const noexcept { return m_core; }
    bool hostNotified() const noexcept { return m_hostNotified.load(); }
    bool stateLoading() const noexcept { return m_stateLoading.load(); }
    /// The editor's take-pending-open-files operation (message thread).
    std::vector<std::string> takePendingOpenFiles();
    /// Block processing's converter and rings (tests read their counters).
    Engine::ResampleProcessor const& converter() const noexcept { return m_converter; }
    Plugin::HostParameter& hostParameter(std::uint16_t index) noexcept { return *m_parameterSlots[index]; }

private:
    class HostLink;

    void notifyHostChanged(bool nonParameterState);
    void markHostStateDirty();
    void parameterInfoChanged();
    Engine::Transport::PlayheadInfo playhead() const noexcept;

    // Members in declaration order, as the destructor releases them in reverse.
    // What every block reads comes first, side by side: the core's pointer,
    // the rings and outputs, the converter's sizes and the poll's dirty words.
    TarnProcessor* m_engineCore = nullptr; // the audio thread's view of m_core
    Engine::EngineBlockIo m_io;
    Engine::ResampleProcessor m_converter;
    Plugin::HostParameterPoll m_poll;
    /// Made by the constructor, handed to the framework's tree at its end.
    std::vector<std::unique_ptr<Plugin::HostParameter>> m_parameters;
    std::array<Plugin::HostParameter*, Engine::hostParameterCount> m_parameterSlots{};
    /// What the core, the timer and posted notifications reach this instance
    /// and the host through; shared with every such call in progress.
    std::shared_ptr<HostLink> m_link;
    std::shared_ptr<TarnProcessor> m_core;
    std::optional<Plugin::UpdateTimer> m_updateTimer;
    std::vector<std::string> m_pendingOpenFiles;
    std::atomic<bool> m_hostNotified{false};
    std::atomic<bool> m_stateLoading{false};
    /// The last chunk this instance saved or restored (message thread only).
    std::optional<std::vector<std::uint8_t>> m_lastGoodChunk;
};

namespace detail {
/// Sets the component's size from the UI state's "windowSize" {"h", "w"}
/// when both are in 1 … 2147483646; anything else leaves it alone.
void restoreComponentSizeFromUiState(boost::json::object const& uiState, juce::Component* component);
/// {"windowSize": {"h": height, "w": width}}.
boost::json::object windowSizeUiState(EditorWindowSize size);
} // namespace detail

} // namespace Vesk
