/*
 * Hosts the web view that shows the plug-in's user interface and carries messages between its page
 * and the shared core. The bridge hands text from the page to the controller, whose dispatcher
 * also gets the window's own commands for file pickers, pending open files and licences. Size
 * travels one way: the controller's signal resizes the window, the component listener then emits
 * windowResizedSignal, and the slot connected in SamplerAudioProcessor::createEditor stores it in
 * the UI state. The constructor attaches that listener after its own setSize, so the default size
 * is not emitted.
 */
#include "Plugin/SamplerAudioProcessorEditor.h"

#include "Application/RpcBinder.h"
#include "Frontend/BundleResources.h"
#include "Frontend/WebMessageIntegration.h"
#include "IOAbstraction/Filesystem.h"
#include "Platform/Platform.h"
#include "Plugin/SamplerAudioProcessor.h"
#include "communication/Commands.h"

#include <algorithm>

namespace Vesk {

namespace {

using IOAbstraction::Filesystem::pathAsUtf8String;

int clampedSide(std::int64_t side)
{
    // Clamped while still 64 bits wide, so a huge value cannot wrap in the cast to int: 1000000
    // becomes 16384, and 0 or a negative side becomes 1.
    return static_cast<int>(std::clamp<std::int64_t>(side, 1, SamplerAudioProcessorEditor::largestSide));
}

std::shared_ptr<Frontend::WebAppResolver> makeResolver(SamplerAudioProcessor& processor, std::string const& flavor)
{
    std::shared_ptr<TarnProcessorInterface> core = processor.sharedCore();
    return Frontend::makeWebAppResolver(
        flavor, [core] { return pathAsUtf8String(core->factoryContentDir()); },
        [core] { return pathAsUtf8String(core->userResourceDir()); },
        [core] { return pathAsUtf8String(core->instrumentsDir()); });
}

} // namespace

// The resolver is built from the member m_frontendFlavor because the parameter has been moved from
// by then, so that member must stay declared ahead of m_resolver, and m_resolver ahead of
// m_browser.
SamplerAudioProcessorEditor::SamplerAudioProcessorEditor(SamplerAudioProcessor& processor, std::string frontendFlavor)
    : juce::AudioProcessorEditor(processor)
    , m_processor(processor)
    , m_frontendFlavor(std::move(frontendFlavor))
    , m_resolver(makeResolver(processor, m_frontendFlavor))
    , m_browser(m_resolver)
{
    // The callback reads m_controller when a message arrives, not now: the controller takes
    // ownership of this bridge and is created by the next statement.
    auto bridge = std::make_unique<Frontend::WebMessageIntegration>(
        m_browser, [this](std::string text) { m_controller->onMessageFromWebApp(std::move(text)); });
    m_controller = std::make_unique<Application::TarnProcessorEditor>(processor.sharedCore(), std::move(bridge));

    m_sizeListener.callback = [this](juce::Component& component, bool, bool wasResized) {
        if (!wasResized)
            return;
        auto const height = component.getHeight(), width = component.getWidth();
        if (height > largestSide || width > largestSide) {
            // The nested resize reports the size the window really gets.
            component.setSize(std::min(width, largestSide), std::min(height, largestSide));
            // A window of 20000 by 500 is set to 16384 by 500, which re-enters this callback and
            // emits; going on here would emit the stale 20000 as well.
            return;
        }
        windowResizedSignal(EditorWindowSize{height, width});
    };

    // The slot holds the resolver, not the window, so a late signal stays harmless.
    m_instrumentRootConnection = processor.core().connectOnInstrumentRootChanged(
        [resolver = m_resolver](boost::filesystem::path const& root) { resolver->setProjectRoot(root); });

    addAndMakeVisible(m_browser);
    if (processor.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        setResizable(false, false);
    setSize(defaultWidth, defaultHeight);
    setFocusContainerType(FocusContainerType::keyboardFocusContainer);

    m_controller->getDispatcher().bindAdditionalTarget(
        [this, reply = m_controller->getReplyChannel()](communication::ApiBuilder& api) { registerCommands(api, reply); });
    m_windowSizeConnection = m_controller->windowSizeSignal.connect([this](Application::EditorWindowSize size) {
        setSize(clampedSide(size.width), clampedSide(size.height));
    });
    addComponentListener(&m_sizeListener);
}

SamplerAudioProcessorEditor::~SamplerAudioProcessorEditor()
{
    // The listener is a member and is gone before the Component base is destroyed, which still
    // notifies its listeners.
    removeComponentListener(&m_sizeListener);
}

void SamplerAudioProcessorEditor::registerCommands(communication::ApiBuilder& api,
                                                   Application::ReplyFunction const& reply)
{
    using Paths = std::vector<std::string>;
    Application::detail::RpcBindOperationStructDeferred_<Paths, std::string, boost::json::array>::bind(
        reply,
        api.withKey({Application::RpcBinder::s_rpcDomain, RpcServiceKeys::filePickerOpenAction})
            .withParameterNames("rpcid", "mode", "fileExtensions"),
        [this](std::function<void(Paths const&)> const& complete, std::string const& mode,
               boost::json::array const& fileExtensions) {
            Paths extensions;
            // An element that is not a string fails the command in this loop, before
            // openFilePicker, so no dialog opens and an open one is not replaced.
            for (auto const& extension : fileExtensions)
                extensions.push_back(
                    communication::CommandParameterAccessTrait<std::string>::get(communication::CommandParameter(extension)));
            m_browser.openFilePicker(mode, extensions, [complete](Paths paths) { complete(paths); });
        });
    // Answers at once, and taking the list empties it, so a second request gets [] unless more
    // files have come in.
    Application::detail::RpcBindOperationStructSync_<Paths>::bind(
        reply,
        api.withKey({Application::RpcBinder::s_rpcDomain, RpcServiceKeys::takePendingOpenFilesAction})
            .withParameterNames("rpcid"),
        [this] { return m_processor.takePendingOpenFiles(); });
    api.withKey({"ui-global", "close-file-picker"}).withParameterNames().bind([this] { m_browser.closeFilePicker(); });
    api.withKey({"ui-global", "show-3rdparty-licenses"}).withParameterNames().bind([] {
        Platform::revealInShell(Frontend::licensesFile(Frontend::bundleFolder()));
    });
}

void SamplerAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(background));
}

void SamplerAudioProcessorEditor::resized()
{
    m_browser.setBounds(0, 0, getWidth(), getHeight());
}

} // namespace Vesk
