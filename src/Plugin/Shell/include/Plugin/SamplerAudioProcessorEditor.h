#pragma once

// The editor window: the web view and nothing else. It wires the web UI
// together (resolver, web view, message bridge, editor controller), keeps the
// resolver's project root in step with the core, follows the page's size
// requests, reports its own size changes and adds four commands of its own:
// the file picker, the pending files, closing the picker and the licences.

#include "Application/TarnProcessorEditor.h"
#include "Frontend/JuceBrowser.h"
#include "Plugin/EditorWindowSize.h"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <string>

namespace Vesk {

class SamplerAudioProcessor;

namespace RpcServiceKeys {
inline constexpr char filePickerOpenAction[] = "open-file-picker";
inline constexpr char takePendingOpenFilesAction[] = "take-pending-open-files";
} // namespace RpcServiceKeys

namespace detail {

/// Calls its callback with (component, moved, resized) for every move or resize.
class EditorSizeListener final : public juce::ComponentListener {
public:
    std::function<void(juce::Component&, bool, bool)> callback;

    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override
    {
        if (callback)
            callback(component, wasMoved, wasResized);
    }
};

} // namespace detail

class SamplerAudioProcessorEditor final : public juce::AudioProcessorEditor {
public:
    static constexpr int defaultWidth = 1275;
    static constexpr int defaultHeight = 688;
    static constexpr juce::uint32 background = 0xFFF5F5F5;
    /// X11 windows and the view's drawing surfaces hold no larger side.
    static constexpr int largestSide = 16384;

    SamplerAudioProcessorEditor(SamplerAudioProcessor& processor, std::string frontendFlavor);
    ~SamplerAudioProcessorEditor() override;

    std::string const& frontendFlavor() const noexcept { return m_frontendFlavor; }

    void paint(juce::Graphics& g) override;
    void resized() override;

    /// Tests reach the pieces through these.
    Frontend::JuceBrowser& browser() noexcept { return m_browser; }
    Application::TarnProcessorEditor& controller() noexcept { return *m_controller; }

private:
    void registerCommands(communication::ApiBuilder& api, Application::ReplyFunction const& reply);

    SamplerAudioProcessor& m_processor;
    std::string m_frontendFlavor;
    std::shared_ptr<Frontend::WebAppResolver> m_resolver;
    // In the order of construction; destroyed in reverse.
    Frontend::JuceBrowser m_browser;
    std::unique_ptr<Application::TarnProcessorEditor> m_controller;
    boost::signals2::scoped_connection m_instrumentRootConnection;
    boost::signals2::scoped_connection m_windowSizeConnection;

public:
    /// The size the window now has, after every resize.
    boost::signals2::signal<void(EditorWindowSize)> windowResizedSignal;

private:
    detail::EditorSizeListener m_sizeListener;
};

} // namespace Vesk
