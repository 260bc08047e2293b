#pragma once

// The editor window until the web view takes its place: a 1275 × 688 window
// painted 0xFFF5F5F5 that tells its owner every new size.

#include "Plugin/EditorWindowSize.h"

#include <boost/signals2/signal.hpp>

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace Vesk {

class SamplerAudioProcessor;

class SamplerAudioProcessorEditor final : public juce::AudioProcessorEditor {
public:
    static constexpr int defaultWidth = 1275;
    static constexpr int defaultHeight = 688;
    static constexpr juce::uint32 background = 0xFFF5F5F5;

    SamplerAudioProcessorEditor(SamplerAudioProcessor& processor, std::string frontendFlavor);
    ~SamplerAudioProcessorEditor() override;

    std::string const& frontendFlavor() const noexcept { return m_frontendFlavor; }

    void paint(juce::Graphics& g) override;
    void resized() override;

    /// The size the window now has, after every resize.
    boost::signals2::signal<void(EditorWindowSize)> windowResizedSignal;

private:
    std::string m_frontendFlavor;
};

} // namespace Vesk
