#include "Plugin/SamplerAudioProcessorEditor.h"

#include "Plugin/SamplerAudioProcessor.h"

namespace Vesk {

SamplerAudioProcessorEditor::SamplerAudioProcessorEditor(SamplerAudioProcessor& processor, std::string frontendFlavor)
    : juce::AudioProcessorEditor(processor)
    , m_frontendFlavor(std::move(frontendFlavor))
{
    setResizable(true, false);
    setSize(defaultWidth, defaultHeight);
}

SamplerAudioProcessorEditor::~SamplerAudioProcessorEditor() = default;

void SamplerAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(background));
}

void SamplerAudioProcessorEditor::resized()
{
    windowResizedSignal(EditorWindowSize{getHeight(), getWidth()});
}

} // namespace Vesk
