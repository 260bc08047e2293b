#pragma once

// Processors in a test process: the framework set up on the test's thread
// (its message thread), temporary folders for the platform services, test
// signing keys, and a recorder of what the processor tells the host.

#include "Application/Testing/CoreHarness.h"
#include "Persistency/Testing/KeyFixture.h"

#include "Plugin/SamplerAudioProcessor.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace juce {
// The framework's own step of its message loop (the loop itself is not built into plug-ins).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace Vesk::Plugin::Testing {

/// One turn of the test thread's message loop: a pending message, or a short wait.
inline void serveOneMessage()
{
    if (!juce::dispatchNextMessageOnSystemQueue(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// Every `updateHostDisplay` the processor makes.
struct HostDisplayRecorder final : juce::AudioProcessorListener {
    using Details = juce::AudioProcessorListener::ChangeDetails;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override { values.push_back(index); }
    void audioProcessorChanged(juce::AudioProcessor*, Details const& d) override { details.push_back(d); }
    std::vector<Details> details;
    std::vector<int> values;
};

/// A processor created as the given wrapper would create it.
inline std::unique_ptr<SamplerAudioProcessor> makeProcessor(
    juce::AudioProcessor::WrapperType type = juce::AudioProcessor::wrapperType_VST3)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin(type);
    auto processor = std::make_unique<SamplerAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return processor;
}

inline std::vector<std::uint8_t> saveState(juce::AudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    auto const* bytes = static_cast<std::uint8_t const*>(block.getData());
    return std::vector<std::uint8_t>(bytes, bytes + block.getSize());
}

inline void restoreState(juce::AudioProcessor& processor, std::vector<std::uint8_t> const& chunk)
{
    processor.setStateInformation(chunk.data(), static_cast<int>(chunk.size()));
}

/// The processor's editor as a wrapper holds it: made active, and closed as
/// the wrappers close it.
struct EditorCloser {
    void operator()(juce::AudioProcessorEditor* editor) const
    {
        editor->processor.editorBeingDeleted(editor);
        delete editor;
    }
};
using OpenEditor = std::unique_ptr<juce::AudioProcessorEditor, EditorCloser>;
inline OpenEditor openEditor(juce::AudioProcessor& processor)
{
    return OpenEditor(processor.createEditorIfNeeded());
}

/// The framework for the whole suite, with the test keys installed.
class ProcessorSuite : public PersistencyTesting::SuiteWithTestKeys {
protected:
    static void SetUpTestSuite()
    {
        Vesk::Testing::environment();
        framework = new juce::ScopedJuceInitialiser_GUI();
        PersistencyTesting::SuiteWithTestKeys::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        PersistencyTesting::SuiteWithTestKeys::TearDownTestSuite();
        delete framework;
        framework = nullptr;
    }
    static inline juce::ScopedJuceInitialiser_GUI* framework = nullptr;
};

} // namespace Vesk::Plugin::Testing
