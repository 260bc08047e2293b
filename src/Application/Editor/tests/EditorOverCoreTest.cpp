// The editor controller over the real application core and engine, with a
// recording channel: messages of the page build and play an instrument, and
// the ticks carry what changed, in order.

#include "Application/Testing/CoreHarness.h"

#include "Application/RpcBinder.h"
#include "Application/TarnProcessorEditor.h"
#include "Application/Testing/RecordingChannel.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Vesk;
using namespace Vesk::Application;
using Application::Testing::RecordingChannel;
using Path = RecordingChannel::Path;
using Vesk::Testing::Harness;

// Joins the pieces as plain text without escaping, so `parameters` must already be JSON text while
// `domain` and `action` are bare words. The result is a single message object; a caller that wants
// a batch puts several between brackets itself.
std::string command(std::string const& domain, std::string const& action, std::string const& parameters)
{
    return R"({"domain": ")" + domain + R"(", "command": {"action": ")" + action + R"(", "parameters": )" + parameters +
           "}}";
}

// `value` goes in as raw JSON, so "true" arrives as a boolean and the text from frequencyValue as
// a number. The target is the instance "tone", which the fixture's constructor adds to the graph.
std::string changeParameter(std::string const& parameter, std::string const& value)
{
    return command("module", "changeParameter",
                   R"({"instanceID": "tone", "parameterID": ")" + parameter + R"(", "value": )" + value + "}");
}

/// What the page sends for a frequency: float parameters travel normalised.
std::string frequencyValue(float hertz)
{
    // Default settings are enough here: only the frequency parameter's scaler is needed, to turn
    // hertz into the normalised form.
    Engine::SignalGeneratorModuleSettings const settings;
    auto const normalised = settings.frequency->scaler.normalise(Engine::DenormalisedValue<float>{hertz});
    return boost::json::serialize(boost::json::value(static_cast<double>(float(normalised))));
}

/// Rising zero crossings per second of the last `frames` recorded samples.
double frequencyOfLast(Harness const& h, std::size_t frames)
{
    // Counts pairs where the sample before is negative and the sample itself is zero or above, so
    // a sample of exactly zero ends one crossing and cannot start a second.
    int crossings = 0;
    // Starts one past the window's first sample so that `i - 1` stays inside it. At least `frames`
    // samples must have been recorded, and `frames` must be 2 or more.
    for (std::size_t i = h.recorded - frames + 1; i < h.recorded; ++i)
        crossings += h.recording[i - 1] < 0.0f && h.recording[i] >= 0.0f;
    // `frames` samples span `frames - 1` intervals at 48000 per second: 880 crossings in 48001
    // samples give 880 * 48000 / 48000 = 880 Hz. One crossing more or less moves the result by
    // 48000 / (frames - 1) Hz, so short windows measure coarsely.
    return crossings * 48000.0 / static_cast<double>(frames - 1);
}

/// The (domain, action) pairs of an encoded notification array.
std::vector<std::string> keysOf(std::string const& text)
{
    // The order of the array is kept, since callers check the first and last key as well as
    // membership. Text that is not an array of complete notifications throws and so fails the
    // test.
    std::vector<std::string> keys;
    auto const parsed = boost::json::parse(text);
    for (auto const& n : parsed.as_array())
        keys.push_back(std::string(n.at("domain").as_string()) + "/" +
                       std::string(n.at("notification").at("action").as_string()));
    return keys;
}

bool contains(std::vector<std::string> const& keys, std::string const& key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Every test starts with a sounding instrument, MIDI input to "tone" to audio output, and an empty
// log. A test then sends page messages, renders blocks so that the engine acts on them, and calls
// the core's timer, after which `sent` shows what left the editor and by which path.
class EditorOverCoreTest : public testing::Test {
protected:
    EditorOverCoreTest()
    {
        // The two "io" vertices use the harness's ids for its MIDI input and audio output, and
        // "new-instance" creates the generator under the id "tone". The edges carry MIDI into it
        // and its audio out; without the second one the recording would hold none of its signal.
        send(command("grid", "change", R"({
            "vertices": [{"type": "io", "instanceID": ")" + Vesk::Testing::midiIn + R"(", "moduleID": ")" + std::string(Engine::MidiInputModule::kindId) + R"("},
                         {"type": "new-instance", "instanceID": "tone", "moduleID": ")" + std::string(Engine::SignalGeneratorModule::kindId) + R"("},
                         {"type": "io", "instanceID": ")" + Vesk::Testing::audioOut + R"(", "moduleID": ")" + std::string(Engine::AudioOutputModule::kindId) + R"("}],
            "edges": [{"type": "MIDI", "sourceInstance": ")" + Vesk::Testing::midiIn + R"(", "drainInstance": "tone",
                       "connection": {"source": "MO1", "target": "MI1"}},
                      {"type": "AUDIO", "sourceInstance": "tone", "drainInstance": ")" + Vesk::Testing::audioOut + R"(",
                       "connection": {"source": "AO1", "target": "AI1"}}]})"));
        // The next message addresses "tone" by id, so the graph that contains it is given time to
        // take effect first.
        settle();
        send(changeParameter("OnOff", "true"));
        settle();
        // Drops what building the graph and switching the tone on sent, so that tests can index
        // the log from 0.
        sent->clear();
    }
    // Runs before any member is destroyed, so the editor goes while the harness's core, to which
    // it holds a non-owning pointer, is still alive.
    ~EditorOverCoreTest() override { editor.reset(); }

    void send(std::string const& text) { editor->onMessageFromWebApp(text); }

    /// A few blocks and ticks: the graph and the audio thread hand changes back and forth.
    void settle()
    {
        // In each round the block comes first and the tick second, so the tick can pick up what
        // the audio side has just handed over; the next round's block then sees what the tick did.
        for (int i = 0; i < 3; ++i) {
            h.render(1);
            h.core.onTimer();
        }
    }

    /// Binds "rpc"/`action` answering `result` on the controller's worker.
    void bindProbe(std::string const& action, std::function<void()> onWorker = {})
    {
        editor->getDispatcher().bindAdditionalTarget([&](communication::ApiBuilder& api) {
            // Uses the editor's own reply channel and rpc service, so a probe's answer takes the
            // same route as that of a real command. The operation holds `action` and `onWorker` by
            // value because it runs after bindProbe has returned.
            detail::RpcBindOperationStructAsync_<>::bind(
                editor->getReplyChannel(), editor->getRpcService(), api.withKey({"rpc", action}).withParameterNames("rpcid"),
                [action, onWorker](RpcComplete const& complete, RpcIsCancelled const&) {
                    // The default is an empty function, and calling one would throw
                    // std::bad_function_call.
                    if (onWorker)
                        onWorker();
                    complete(boost::json::value(action), {});
                });
        });
    }

    std::vector<Path> paths() const
    {
        std::vector<Path> result;
        for (auto const& entry : *sent)
            result.push_back(entry.path);
        return result;
    }

    // Declared first because the editor's initialiser takes the address of its core; `sent`
    // likewise has to exist before the channel that records into it.
    Harness h;
    std::shared_ptr<RecordingChannel::Log> sent = std::make_shared<RecordingChannel::Log>();
    // Built on an empty std::shared_ptr<void>, the pointer to the core owns nothing: releasing it
    // never deletes the core, which stays a part of `h`.
    std::unique_ptr<TarnProcessorEditor> editor = std::make_unique<TarnProcessorEditor>(
        std::shared_ptr<TarnProcessorInterface>(std::shared_ptr<void>(), &h.core), RecordingChannel::make(sent));
};

TEST_F(EditorOverCoreTest, MessagesSetTheToneAndTheNextTickCarriesTheChange)
{
    send(changeParameter("Frequency", frequencyValue(880.0f)));
    // Renders 40 blocks but measures the last 32, so the 8 blocks before them may still hold the
    // old pitch or the transition.
    h.render(40);
    EXPECT_NEAR(frequencyOfLast(h, 32 * Vesk::Testing::blockSize), 880.0, 880.0 * 0.01);
    EXPECT_TRUE(sent->empty()); // nothing leaves between ticks

    h.core.onTimer();
    ASSERT_FALSE(sent->empty());
    EXPECT_EQ((*sent)[0].path, Path::send);
    // The update may hold other notifications too, so it is enough that one of them names this
    // parameter of this instance.
    bool carried = false;
    auto const update = boost::json::parse((*sent)[0].text);
    for (auto const& n : update.as_array()) {
        auto const& parameters = n.at("notification").at("parameters");
        carried |= n.at("notification").at("action") == "parameterChanged" && parameters.at("instanceID") == "tone" &&
                   parameters.at("parameterID") == "Frequency";
    }
    EXPECT_TRUE(carried) << (*sent)[0].text;

    // 224 is the pitch bend status byte for the first channel, and the two data bytes make 127 *
    // 128 + 127 = 16383, the top of the 14-bit range. An octave doubles the frequency: 880 Hz
    // becomes 1760 Hz.
    send(command("midi", "message", R"({"message": [224, 127, 127]})")); // a full bend up: one octave
    h.render(40);
    EXPECT_NEAR(frequencyOfLast(h, 32 * Vesk::Testing::blockSize), 1760.0, 1760.0 * 0.01);
}

TEST_F(EditorOverCoreTest, ATickSendsUpdatesThenPushesThenRepliesAndNothingWhenNothingHappened)
{
    // Set by the second probe. The worker takes operations one after the other, so once the second
    // is running the first has returned.
    std::promise<void> later;
    bindProbe("first");
    bindProbe("second", [&] { later.set_value(); });
    // Gives the tick something to push, just as the parameter change below gives it something to
    // send and the two probes something to reply.
    send(command("module", "setWireActivityFeedback", R"({"enabled": true})"));
    send(changeParameter("Frequency", frequencyValue(660.0f)));
    h.render(8);
    send(command("rpc", "first", R"({"rpcid": "1"})"));
    send(command("rpc", "second", R"({"rpcid": "2"})"));
    later.get_future().wait(); // "first" has returned and waits for the tick
    h.core.onTimer();
    auto const order = paths();
    // "second" sets its promise before it completes, so its reply may or may not make this tick.
    // Hence the lower bound of 3 (update, push, reply to "first") and the check that whatever
    // follows the push is a reply.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], Path::send);
    EXPECT_EQ(order[1], Path::push) << "wire activity is pushed";
    EXPECT_TRUE(std::all_of(order.begin() + 2, order.end(), [](Path p) { return p == Path::reply; }));
    EXPECT_TRUE(contains(keysOf((*sent)[0].text), "module/parameterChanged"));
    EXPECT_TRUE(contains(keysOf((*sent)[1].text), "module/pinActivityChanged"));

    send(command("module", "setWireActivityFeedback", R"({"enabled": false})"));
    // Two ticks flush what is still pending, such as a late reply to "second", before the log is
    // cleared and the silent tick is checked.
    h.core.onTimer();
    h.core.onTimer();
    sent->clear();
    h.core.onTimer();
    EXPECT_TRUE(sent->empty());
}

TEST_F(EditorOverCoreTest, TheFullStateDumpIsOneArrayAndLeavesTheChangesForTheNextTick)
{
    send(changeParameter("Frequency", frequencyValue(550.0f)));
    h.render(1);
    send(command("ui-global", "full-state-dump", "{}"));
    // No tick has run since the change, so this single entry was sent from within the dump command
    // itself.
    ASSERT_EQ(paths(), std::vector<Path>{Path::send});
    auto const dump = keysOf((*sent)[0].text);
    ASSERT_EQ(dump.size(), 14u);
    EXPECT_EQ(dump.front(), "content/protocol");
    EXPECT_EQ(dump.back(), "global/audioMidiSettingsChanged");
    sent->clear();
    h.core.onTimer();
    ASSERT_FALSE(sent->empty());
    EXPECT_EQ((*sent)[0].path, Path::send);
    // The change made before the dump is still reported, so a dump does not use up pending
    // changes.
    EXPECT_TRUE(contains(keysOf((*sent)[0].text), "module/parameterChanged"));
}

TEST_F(EditorOverCoreTest, APropertyBatchWithAnIdIsAnsweredOnceWithTheNotificationsItProduced)
{
    // Both commands carry the rpcid "b" and name an instance that does not exist. Were the second
    // one also run, its refusal would add a second notification to the result.
    send(R"([)" +
         command("module", "changeProperty", R"({"rpcid": "b", "instanceID": "nobody", "propertyID": "X", "value": 1})") +
         ", " +
         command("module", "changeProperty", R"({"rpcid": "b", "instanceID": "nobody", "propertyID": "Y", "value": "t"})") +
         "]");
    // The answer is there without a tick: the batch is replied to while its message is being
    // handled.
    ASSERT_EQ(paths(), std::vector<Path>{Path::reply});
    auto const reply = boost::json::parse((*sent)[0].text);
    auto const& parameters = reply.at("notification").at("parameters");
    EXPECT_EQ(parameters.at("rpcid"), "b");
    auto const& result = parameters.at("result").as_array();
    ASSERT_EQ(result.size(), 1u) << (*sent)[0].text; // the first refused change ends the batch
    EXPECT_EQ(result[0].at("domain"), "error");
    EXPECT_EQ(result[0].at("notification").at("action"), "graph");
}

/// Every regular file below the folder.
std::set<std::string> filesBelow(std::filesystem::path const& folder)
{
    // A sorted set, so two snapshots compare equal whatever order the directory is walked in.
    // Directories are not listed, so a new empty one would go unnoticed.
    std::set<std::string> files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.insert(entry.path().string());
    return files;
}

// The command layer checks no id itself: the core refuses what is not one
// path component, and its error record reaches the page at the next tick.
TEST_F(EditorOverCoreTest, IdsThatAreNotOnePathComponentReachThePageAsTheCoresRefusal)
{
    std::filesystem::create_directories(std::filesystem::path(h.core.factoryContentDir().string()));
    std::string const ids[] = {R"("")", R"(".")", R"("..")", R"("a/b")", R"("../x")", R"("a\u0000b")"};
    struct Row {
        char const* name;
        std::function<std::string(std::string const&)> message;
        char const* refusal;
    };
    Row const rows[] = {
        {"project/load", [](std::string const& id) { return command("project", "load", R"({"instrumentID": )" + id + "}"); },
         "invalid instrument id"},
        {"module/savePreset",
         [](std::string const& id) {
             return command("module", "savePreset",
                            R"({"instanceID": "tone", "meta": {"name": "P", "presetID": )" + id + "}}");
         },
         "invalid preset id"},
    };
    // Taken before the first message and compared after the last, so a file that any of the 2 * 6
    // = 12 messages added or removed would show.
    auto const before = filesBelow(h.folder.path());
    for (auto const& row : rows)
        for (auto const& id : ids) {
            SCOPED_TRACE(std::string(row.name) + " " + id);
            sent->clear();
            send(row.message(id));
            h.core.onTimer();
            ASSERT_FALSE(sent->empty());
            EXPECT_EQ((*sent)[0].path, Path::send);
            EXPECT_NE((*sent)[0].text.find(row.refusal), std::string::npos) << (*sent)[0].text;
        }
    EXPECT_EQ(filesBelow(h.folder.path()), before);
}

/// The rpc commands that name an instrument or a user answer the core's
/// refusal as their failure result, and touch no file.
TEST_F(EditorOverCoreTest, RpcCommandsWithIdsThatAreNotOnePathComponentAnswerTheCoresRefusal)
{
    std::string const ids[] = {R"("")", R"(".")", R"("..")", R"("a/b")", R"("../x")", R"("a\u0000b")"};
    struct Row {
        char const* action;
        std::function<std::string(std::string const&)> parameters;
        char const* member;
        char const* refusal;
    };
    // "compress-instrument" appears twice, with the bad id once as the instrument and once as the
    // user. The other id is well formed each time, so the refusal text shows which of the two was
    // checked.
    Row const rows[] = {
        {"release-instrument",
         [](std::string const& id) {
             return R"({"instrumentID": )" + id +
                    R"(, "patches": [], "performanceUI": {}, "uriMap": [], "keyset": [], "lineageID": "L", "revision": 1})";
         },
         "error", "invalid instrument id"},
        {"remap-asset-uris", [](std::string const& id) { return R"({"instrumentID": )" + id + R"(, "uriMap": []})"; },
         "reason", "invalid instrument id"},
        {"compress-instrument",
         [](std::string const& id) { return R"({"curUserID": "u", "instrumentID": )" + id + "}"; }, "error",
         "invalid instrument id"},
        {"compress-instrument",
         [](std::string const& id) { return R"({"curUserID": )" + id + R"(, "instrumentID": "I"})"; }, "error",
         "invalid user id"},
        {"update-instrument-meta",
         [](std::string const& id) { return R"({"instrumentID": )" + id + R"(, "key": "name", "value": "V"})"; },
         "error", "invalid instrument id"},
    };
    auto const before = filesBelow(h.folder.path());
    int n = 0;
    for (auto const& row : rows)
        for (auto const& id : ids) {
            SCOPED_TRACE(std::string(row.action) + " " + id);
            sent->clear();
            auto parameters = boost::json::parse(row.parameters(id)).as_object();
            // 5 rows of 6 ids use "id-0" to "id-29". The ids must differ because a command whose
            // rpcid is still running is ignored.
            auto const rpcid = "id-" + std::to_string(n++);
            parameters["rpcid"] = rpcid;
            send(command("rpc", row.action, boost::json::serialize(parameters)));
            auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The operation runs on the worker and its reply leaves at a tick, so the test keeps
            // ticking until something arrives, for 20 seconds at most.
            while (sent->empty() && std::chrono::steady_clock::now() < limit) {
                h.core.onTimer();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Stays empty if the time ran out or only other traffic arrived, and the assertion
            // below then stops the test before the value is read.
            std::optional<boost::json::value> result;
            for (auto const& entry : *sent)
                if (entry.path == Path::reply)
                    result = boost::json::parse(entry.text).at("notification").at("parameters").at("result");
            ASSERT_TRUE(result);
            // Compares whole objects, so an extra member fails too. The text sits under "reason"
            // for the remap and under "error" for the others.
            EXPECT_EQ(*result, (boost::json::object{{"success", false}, {row.member, row.refusal}}));
        }
    EXPECT_EQ(filesBelow(h.folder.path()), before);
}

} // namespace
