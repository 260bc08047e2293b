/*
 * Shows the web view in the editor by running it in a separate process and embedding that
 * process's window. The constructor starts the process and asks for the start page; the window id
 * arrives later on the message thread, and only then is there an embedded child to size with the
 * component. Scripts and message handlers are passed on to the process host, if there is one. File
 * pickers are independent of it: one dialog is held at a time, and a token decides whether its
 * result may still be delivered.
 */
#include "Frontend/JuceBrowser.h"

#include "Frontend/BundleResources.h"
#include "Frontend/WebViewOptions.h"
#include "Logging/Logging.h"
#include "Platform/Platform.h"

namespace Vesk::Frontend
{
namespace
{
class JuceFilePickerDialog final : public FilePickerDialog
{
public:
    JuceFilePickerDialog(const FilePickerRequest& request, FilePickerCompletion completion)
        : chooser_(juce::String::fromUTF8(request.title.c_str()),
                   juce::File::getSpecialLocation(juce::File::userHomeDirectory),
                   juce::String::fromUTF8(request.pattern.c_str()), true, false, nullptr)
    {
        using Flags = juce::FileBrowserComponent::FileChooserFlags;
        int flags = 0;
        switch (request.kind)
        {
        case FilePickerKind::saveFile:
            flags = Flags::saveMode | Flags::canSelectFiles;
            break;
        case FilePickerKind::openFolder:
            flags = Flags::openMode | Flags::canSelectDirectories;
            break;
        case FilePickerKind::openFiles:
            flags = Flags::openMode | Flags::canSelectFiles | Flags::canSelectMultipleItems;
            break;
        case FilePickerKind::openFile:
            flags = Flags::openMode | Flags::canSelectFiles;
            break;
        }
        // launchAsync returns at once, so the chooser is a member and lives as long as the dialog
        // object. A cancelled dialog has no results, and the completion then runs with an empty
        // list.
        chooser_.launchAsync(flags, [completion = std::move(completion)](const juce::FileChooser& chooser) {
            std::vector<std::string> paths;
            for (const auto& file : chooser.getResults())
                paths.push_back(file.getFullPathName().toStdString());
            completion(std::move(paths));
        });
    }

private:
    juce::FileChooser chooser_;
};

std::unique_ptr<FilePickerDialog> openJuceFilePicker(const FilePickerRequest& request, FilePickerCompletion completion)
{
    return std::make_unique<JuceFilePickerDialog>(request, std::move(completion));
}

JuceBrowser::ViewProcessOptionsProvider& optionsProvider()
{
    static JuceBrowser::ViewProcessOptionsProvider provider = defaultViewProcessOptions;
    return provider;
}

FilePickerFactory& pickerFactory()
{
    static FilePickerFactory factory = openJuceFilePicker;
    return factory;
}
} // namespace

ViewProcessOptions defaultViewProcessOptions()
{
    ViewProcessOptions options;
    options.executable = ownCodeFile().parent_path() / std::string(webViewExecutableName);
    options.dataFolder = Platform::getProductDataDirectory() / std::string(webViewDataFolderName);
    return options;
}

JuceBrowser::ViewProcessOptionsProvider JuceBrowser::setViewProcessOptionsProvider(ViewProcessOptionsProvider provider)
{
    // Calling an empty function would throw, so the default takes its place. Browsers that exist
    // already keep their process, as the provider is asked in the constructor only.
    return std::exchange(optionsProvider(), provider ? std::move(provider) : defaultViewProcessOptions);
}

FilePickerFactory JuceBrowser::setFilePickerFactory(FilePickerFactory factory)
{
    return std::exchange(pickerFactory(), factory ? std::move(factory) : openJuceFilePicker);
}

JuceBrowser::JuceBrowser(std::shared_ptr<WebAppResolver> resolver) : resolver_(std::move(resolver))
{
    setOpaque(true);
    setAlwaysOnTop(true);
    ViewProcessHost::Events events;
    // The host's hand-overs reach nothing once it is gone, so the browser may be captured.
    events.plugWindow = [this](unsigned long windowId) { embed(windowId); };
    // When the host cannot be built, host_ stays null: the component remains a plain coloured
    // area, and later scripts and handlers are dropped.
    try
    {
        host_ = std::make_unique<ViewProcessHost>(
            optionsProvider()(), resolver_->impl(),
            [](std::function<void()> task) { juce::MessageManager::callAsync(std::move(task)); }, std::move(events));
        host_->loadUrl(startPageUrl);
    }
    catch (const std::exception& error)
    {
        VESK_LOG_ERROR << "The web view could not be started: " << error.what();
    }
}

JuceBrowser::~JuceBrowser()
{
    // The order matters. The picker goes first so that no completion reaches a half-destroyed
    // browser; the foreign window is released before its process is ended; the host goes next,
    // which also stops a late embed(); the emptied component is last.
    closeFilePicker();
    if (embedded_)
        embedded_->removeClient();
    host_.reset();
    embedded_.reset();
}

void JuceBrowser::paint(juce::Graphics& g) { g.fillAll(juce::Colour(webViewBackgroundArgb)); }

void JuceBrowser::embed(unsigned long windowId)
{
    embedded_ = std::make_unique<juce::XEmbedComponent>(windowId, true, false);
    addAndMakeVisible(*embedded_);
    // The browser may have its final bounds by now, and no further resize would then pass them to
    // the new child.
    resized();
}

void JuceBrowser::resized()
{
    if (embedded_)
        embedded_->setBounds(getLocalBounds());
}

void JuceBrowser::executeScript(const std::string& script)
{
    if (host_)
        host_->executeScript(script);
}

void JuceBrowser::registerWebMessageHandler(std::string_view name, std::function<void(const WebMessage&)> handler)
{
    if (host_)
        host_->registerWebMessageHandler(name, std::move(handler));
}

void JuceBrowser::openFilePicker(const std::string& mode, const std::vector<std::string>& extensions,
                                 FilePickerCompletion completion)
{
    closeFilePicker();
    // Only the picker still held may complete: one that was replaced or closed stays silent.
    auto token = std::make_shared<int>();
    auto guarded = [weak = std::weak_ptr<int>(token), completion = std::move(completion)](std::vector<std::string> paths) {
        if (!weak.expired())
            completion(std::move(paths));
    };
    picker_ = pickerFactory()(filePickerRequest(mode, extensions), std::move(guarded));
    pickerToken_ = std::move(token);
}

void JuceBrowser::closeFilePicker()
{
    // Expiring the token before the dialog is destroyed silences a completion that closing it
    // might trigger.
    pickerToken_.reset();
    picker_.reset();
}
} // namespace Vesk::Frontend
