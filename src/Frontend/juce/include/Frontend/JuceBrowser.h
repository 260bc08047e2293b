#pragma once

// The web view that fills the editor window: a component that starts the
// web-view process, embeds its window (XEmbed), serves it the app scheme
// through the resolver, runs the bridge's scripts in the page, delivers the
// page's messages on the message thread and offers the native file picker.
// The page starts loading in the constructor. Message thread only.

#include "Frontend/FilePicker.h"
#include "Frontend/ViewProcessHost.h"
#include "Frontend/WebAppResolver.h"
#include "Frontend/WebMessageIntegration.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vesk::Frontend
{
// An open picker dialog; releasing it closes the dialog without completing.
class FilePickerDialog
{
public:
    virtual ~FilePickerDialog() = default;
};

using FilePickerCompletion = std::function<void(std::vector<std::string> paths)>;
// Opens a dialog for the request; the completion runs later on the message thread.
using FilePickerFactory =
    std::function<std::unique_ptr<FilePickerDialog>(const FilePickerRequest& request, FilePickerCompletion completion)>;

class JuceBrowser final : public juce::Component, public ScriptView
{
public:
    explicit JuceBrowser(std::shared_ptr<WebAppResolver> resolver);
    ~JuceBrowser() override;

    void executeScript(const std::string& script) override;
    void registerWebMessageHandler(std::string_view name, std::function<void(const WebMessage&)> handler) override;

    // Replaces any open picker (which then never completes).
    void openFilePicker(const std::string& mode, const std::vector<std::string>& extensions,
                        FilePickerCompletion completion);
    void closeFilePicker();

    WebAppResolver& resolver() const { return *resolver_; }

    void paint(juce::Graphics& g) override;
    void resized() override;

    // Where the view process lies and what it gets: beside the plug-in's code,
    // with the page's data in the product's data folder. Replaceable for tests;
    // each returns the previous one, and an empty function restores the default.
    using ViewProcessOptionsProvider = std::function<ViewProcessOptions()>;
    static ViewProcessOptionsProvider setViewProcessOptionsProvider(ViewProcessOptionsProvider provider);
    // JUCE's FileChooser by default.
    static FilePickerFactory setFilePickerFactory(FilePickerFactory factory);

    // The view process, while it runs (tests).
    ViewProcessHost* viewProcess() const { return host_.get(); }

private:
    void embed(unsigned long windowId);

    std::shared_ptr<WebAppResolver> resolver_;
    std::unique_ptr<FilePickerDialog> picker_;
    std::shared_ptr<int> pickerToken_;
    std::unique_ptr<juce::XEmbedComponent> embedded_;
    std::unique_ptr<ViewProcessHost> host_;
};

ViewProcessOptions defaultViewProcessOptions();
} // namespace Vesk::Frontend
