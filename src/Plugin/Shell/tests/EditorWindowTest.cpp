// The editor window in-process, around the real core and the real web-view
// process under an Xvfb server of the suite's own: its size and the UI state,
// the resolver's project root, its four commands with a recording file-picker
// factory and launcher, and its end while the page still talks.

#include "ProcessorFixture.h"

#include "Frontend/BundleResources.h"
#include "Frontend/JuceBrowser.h"
#include "Platform/Platform.h"
#include "Plugin/SamplerAudioProcessorEditor.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include "Frontend/Testing/LogCapture.h"
#include "Frontend/Testing/XvfbEnvironment.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace Vesk;
using namespace Vesk::Plugin::Testing;
namespace fs = boost::filesystem;
namespace json = boost::json;

// Registered during static initialisation, so the server is set up before the first test runs;
// googletest takes ownership of the pointer.
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new Frontend::Testing::Xvfb);

// Runs the message loop until done() holds; false when the bound passes first.
bool runUntil(std::function<bool()> const& done)
{
    // The bound is checked between messages, so one slow serveOneMessage() can overrun it. A
    // condition that already holds returns true without serving a message.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        serveOneMessage();
    }
    return true;
}

std::string command(char const* domain, char const* action, json::object parameters = {})
{
    // The nested lists become objects because each inner pair starts with a string:
    // command("ui-global", "close-file-picker") gives
    // {"domain":"ui-global","command":{"action":"close-file-picker","parameters":{}}}.
    return json::serialize(json::object{{"domain", domain}, {"command", {{"action", action}, {"parameters", parameters}}}});
}

// One opened dialog as the test sees it. The flag is shared with the dialog, so it can still be
// read after the browser has destroyed it, and the kept completion lets a test answer late.
struct PickerCall {
    Frontend::FilePickerRequest request;
    Frontend::FilePickerCompletion complete;
    std::shared_ptr<bool> open;
};

// SetUp swaps the view process options, the file-picker factory and the launcher for ones that
// capture this fixture, and TearDown puts the previous ones back, so that no callback outlives the
// fixture it points to.
class EditorWindow : public ProcessorSuite {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before anything is swapped, which is why TearDown makes the
        // same check.
        if (!Frontend::Testing::Xvfb::running)
            GTEST_SKIP() << "Xvfb could not be started";
        previousOptions = Frontend::JuceBrowser::setViewProcessOptionsProvider([this] {
            return Frontend::ViewProcessOptions{
                MORVEL_WEBVIEW_EXECUTABLE, (data.path() / "view").string(),
                {"ASAN_OPTIONS=detect_leaks=0"}, // the engine's own leaks at exit
                {}};
        });
        // Each dialog stays open until the test answers it, or its owner releases it.
        previousPickers = Frontend::JuceBrowser::setFilePickerFactory(
            [this](Frontend::FilePickerRequest const& request, Frontend::FilePickerCompletion complete) {
                struct Dialog final : Frontend::FilePickerDialog {
                    std::shared_ptr<bool> open = std::make_shared<bool>(true);
                    ~Dialog() override { *open = false; }
                };
                auto dialog = std::make_unique<Dialog>();
                // The flag is copied before the dialog is handed over, since the browser owns the
                // dialog from the return on and may release it at any time.
                pickers.push_back({request, std::move(complete), dialog->open});
                return dialog;
            });
        // Command lines are recorded instead of run, so no file manager starts during the test.
        previousLauncher = Platform::setLauncher([this](std::vector<std::string> const& argv) { launched.push_back(argv); });
    }

    void TearDown() override
    {
        // googletest calls TearDown after a skip too. The previous values were not filled in then,
        // and passing them on would replace the real hooks with empty ones.
        if (!Frontend::Testing::Xvfb::running)
            return;
        Platform::setLauncher(previousLauncher);
        Frontend::JuceBrowser::setFilePickerFactory(previousPickers);
        Frontend::JuceBrowser::setViewProcessOptionsProvider(previousOptions);
    }

    static SamplerAudioProcessorEditor& asWindow(OpenEditor const& editor)
    {
        // Needs an open editor made by SamplerAudioProcessor::createEditor; for any other
        // component the cast gives null, which must not be dereferenced.
        return *dynamic_cast<SamplerAudioProcessorEditor*>(editor.get());
    }

    // The records the bridge wrote on the reply and update channels since the last call.
    std::vector<std::string> toPage()
    {
        std::vector<std::string> lines;
        // Taking the log empties it, and lines with other prefixes are dropped here. A test that
        // needs those must call log.take() itself before toPage().
        std::istringstream text(log.take());
        for (std::string line; std::getline(text, line);)
            if (line.starts_with("[INFO][REPLY] ") || line.starts_with("[INFO][=> UI] "))
                lines.push_back(line);
        return lines;
    }

    Morvel::Testing::TemporaryDirectory data;
    Frontend::Testing::LogCapture log;
    Frontend::JuceBrowser::ViewProcessOptionsProvider previousOptions;
    Frontend::FilePickerFactory previousPickers;
    Platform::Launcher previousLauncher;
    // In the order the factory was called, so a command that fails before the factory adds no
    // entry.
    std::vector<PickerCall> pickers;
    std::vector<std::vector<std::string>> launched;
};

TEST_F(EditorWindow, SizeFollowsThePageAndReachesTheUiStateAndTheChunk)
{
    auto processor = makeProcessor();
    auto editor = openEditor(*processor);
    auto& window = asWindow(editor);
    EXPECT_EQ(window.getBounds(), juce::Rectangle<int>(0, 0, 1275, 688));
    window.setTopLeftPosition(30, 40);
    int resizes = 0;
    // Scoped because the slot refers to the local counter: the connection ends with the test,
    // before the counter goes.
    boost::signals2::scoped_connection counting = window.windowResizedSignal.connect([&](EditorWindowSize) { ++resizes; });
    window.setTopLeftPosition(35, 45);
    EXPECT_EQ(resizes, 0) << "a move alone emits nothing";

    // The command passes through the controller's windowSizeSignal to setSize(900, 600), then
    // through the size listener to windowResizedSignal, whose slot writes h and w into the UI
    // state. The position 35, 45 has to survive this.
    window.controller().onMessageFromWebApp(command("ui-global", "set-window-size", {{"height", 600}, {"width", 900}}));
    EXPECT_EQ(window.getBounds(), juce::Rectangle<int>(35, 45, 900, 600));
    EXPECT_EQ(resizes, 1);
    EXPECT_EQ(window.browser().getBounds(), juce::Rectangle<int>(0, 0, 900, 600));
    json::value const stored = json::object{{"h", 600}, {"w", 900}};
    EXPECT_EQ(processor->core().uiState().at("windowSize"), stored);
    // The copy has no editor, so restoring finds no component to resize and the size can show up
    // in its UI state alone.
    auto copy = makeProcessor();
    restoreState(*copy, saveState(*processor));
    EXPECT_EQ(copy->core().uiState().at("windowSize"), stored) << "the next chunk holds it";

    // clampedSide cuts both sides to 16384 before setSize, so the listener sees an allowed size
    // and the stored value matches the window.
    window.controller().onMessageFromWebApp(
        command("ui-global", "set-window-size", {{"height", 1000000}, {"width", 1000000}}));
    EXPECT_EQ(window.getBounds(), juce::Rectangle<int>(35, 45, 16384, 16384));
    EXPECT_EQ(processor->core().uiState().at("windowSize"), (json::value(json::object{{"h", 16384}, {"w", 16384}})));
}

TEST_F(EditorWindow, AnOpenInstrumentGivesTheResolverItsRootAtOnce)
{
    auto processor = makeProcessor();
    auto& core = processor->core();
    fs::create_directories(core.instrumentsDir());
    // Saved before the window exists, so the window's slot misses this change; the lookup below
    // relies on the connection handing over the current root.
    core.projectSaveAs(json::object{{"view", 1}}, {"Lead", "maker", "uid-1"}, std::nullopt);
    auto const root = *core.projectContext().asInstrument().root;
    fs::create_directories(root / "img");
    fs::ofstream(root / "img" / "a.png") << "png";

    auto editor = openEditor(*processor);
    auto const answer = asWindow(editor).browser().resolver().impl()->resolveUrl("app://morvel.invalid/resources/img/a.png");
    auto const* file = std::get_if<std::optional<fs::path>>(&answer);
    // Two things can be absent: the variant may hold another kind of answer, and the optional may
    // be empty. Both are asserted because the next line dereferences both.
    ASSERT_TRUE(file && *file);
    EXPECT_EQ(**file, root / "img" / "a.png");
}

TEST_F(EditorWindow, TheWindowsOwnCommands)
{
    auto processor = makeProcessor();
    auto editor = openEditor(*processor);
    auto& window = asWindow(editor);
    auto send = [&](std::string const& text) { window.controller().onMessageFromWebApp(text); };
    // Drops what opening the window logged, so the first toPage() below sees the answer to the
    // first command alone.
    log.take();

    send(command("rpc", "take-pending-open-files", {{"rpcid", "p1"}}));
    EXPECT_EQ(toPage(), std::vector<std::string>{R"([INFO][REPLY] {"domain":"rpc","notification":{"action":"completed",)"
                                                 R"("parameters":{"result":[],"rpcid":"p1"}}})"});

    // Closed and replaced pickers never answer; a cancelled one answers [].
    send(command("rpc", "open-file-picker", {{"rpcid", "f1"}, {"mode", "save-file"}, {"fileExtensions", {".wav"}}}));
    send(command("ui-global", "close-file-picker"));
    send(command("rpc", "open-file-picker", {{"rpcid", "f2"}, {"mode", "select-folder"}, {"fileExtensions", json::array()}}));
    send(command("rpc", "open-file-picker",
                 {{"rpcid", "f3"}, {"mode", "select-multiple-files"}, {"fileExtensions", {".wav", ".flac"}}}));
    send(command("rpc", "open-file-picker", {{"rpcid", "f4"}, {"mode", "other"}, {"fileExtensions", json::array()}}));
    // f1 is released by the close command, f2 when f3 opens and f3 when f4 opens, which leaves the
    // last dialog as the one still open.
    ASSERT_EQ(pickers.size(), 4u);
    EXPECT_FALSE(*pickers[0].open);
    EXPECT_FALSE(*pickers[1].open);
    EXPECT_FALSE(*pickers[2].open);
    EXPECT_TRUE(*pickers[3].open);
    using Kind = Frontend::FilePickerKind;
    // Extensions are joined as patterns, so .wav and .flac give "*.wav;*.flac", and an empty list
    // gives "*". The mode "other" falls back to picking a single file.
    std::tuple<std::string, Kind, std::string> const expected[] = {{"Save file as ...", Kind::saveFile, "*.wav"},
                                                                   {"Select a folder ...", Kind::openFolder, "*"},
                                                                   {"Select files ...", Kind::openFiles, "*.wav;*.flac"},
                                                                   {"Select a file ...", Kind::openFile, "*"}};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::tie(pickers[i].request.title, pickers[i].request.kind, pickers[i].request.pattern), expected[i]);
    for (std::size_t i = 0; i < 3; ++i)
        pickers[i].complete({"/late/answer"}); // a dialog answering after its release counts for nothing
    EXPECT_EQ(toPage(), std::vector<std::string>{});
    // An empty list stands for a cancelled dialog. This one is still open, so its answer goes
    // through.
    pickers[3].complete({});
    EXPECT_EQ(toPage(), std::vector<std::string>{R"([INFO][REPLY] {"domain":"rpc","notification":{"action":"completed",)"
                                                 R"("parameters":{"result":[],"rpcid":"f4"}}})"});

    send(command("rpc", "open-file-picker", {{"rpcid", "f5"}, {"mode", "other"}, {"fileExtensions", {".wav", 3}}}));
    EXPECT_EQ(pickers.size(), 4u) << "an extension that is not a string fails the command";

    send(command("ui-global", "show-3rdparty-licenses"));
    ASSERT_EQ(launched.size(), 1u);
    // The last argument is the folder to show; the opener in front of it is left out of the
    // comparison because it depends on the platform.
    EXPECT_EQ(launched[0].back(), (Frontend::bundleFolder() / "Contents" / "Resources").string());
    // Covers both commands sent since f4 was answered: neither the failed f5 nor the licence
    // command writes a reply.
    EXPECT_EQ(toPage(), std::vector<std::string>{});
}

TEST_F(EditorWindow, TheViewProcessShowsThePageAndNothingReachesAClosedWindow)
{
    auto processor = makeProcessor(juce::AudioProcessor::wrapperType_Standalone);
    auto editor = openEditor(*processor);
    auto& window = asWindow(editor);
    std::string seen;
    // Each take() empties the log, so the pieces are gathered in one string that the check after
    // the loop can search as well.
    ASSERT_TRUE(runUntil([&] {
        seen += log.take();
        return seen.find(R"("action":"full-state-dump")") != std::string::npos;
    })) << seen;
    EXPECT_NE(seen.find("[INFO][=> UI] ["), std::string::npos) << "the dump went to the page";
    ASSERT_NE(window.browser().viewProcess(), nullptr);
    EXPECT_EQ(window.browser().getNumChildComponents(), 1) << "the view's window is embedded";

    // The page keeps posting while the window closes; nothing reaches it afterwards.
    window.browser().executeScript(
        "setInterval(() => window.app.post('ui-global', 'full-state-dump'), 1);"
        "for (let i = 0; i < 200; ++i) window.app.post('ui-global', 'full-state-dump');");
    // The result is not checked: this waits for a first post of the flood to be logged, so that
    // the window closes while more are on their way.
    runUntil([&] { return log.take().find("full-state-dump") != std::string::npos; });
    editor.reset();
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Used as a timed pump: the condition is the clock alone, and 300 ms is far below the 60 s
    // bound. Messages still queued for the closed window get served here.
    runUntil([&] { return std::chrono::steady_clock::now() > until; });
    // The log was last emptied before the reset, so a record written during the closing itself
    // would fail this too.
    EXPECT_EQ(log.take().find("<= UI"), std::string::npos);
}

} // namespace
