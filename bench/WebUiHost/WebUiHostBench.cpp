// Serving a 64 KiB range of a 200 MB sample file through the app scheme's
// resolver and responder, against pread of the same range (goal: 1.2 times).
// "per_sample" is the time per byte served here.
//
// A command round trip with the real web-view process under Xvfb: the page
// posts rpc/take-pending-open-files 1000 times, each answered at once, and
// times each reply with performance.now(); against the same page talking to a
// view process that answers each command itself (WebKitGTK's own message and
// script path, the floor; goal: p50 at most 2 times). The page's clock has a
// resolution of a millisecond, so "p50" and "p99" are coarse; "per_sample" is
// the mean round trip (the whole run over 1000), which the comparison uses.
#include "Frontend/SchemeResponder.h"
#include "Frontend/ViewFrames.h"
#include "Frontend/WebAppResolver.h"
#include "Frontend/WebMessageIntegration.h"
#include "Bench/Comparison.h"
#include "Frontend/ViewProcessHost.h"

#include "Frontend/Testing/TestMessageThread.h"
#include "Frontend/Testing/XvfbServer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/log/core.hpp>

#include <fcntl.h>
#include <unistd.h>

#ifndef MORVEL_WEBVIEW_EXECUTABLE
#define MORVEL_WEBVIEW_EXECUTABLE "" // no view process here: the round-trip rows skip
#endif

namespace
{
namespace fs = boost::filesystem;
using namespace Vesk::Frontend;

constexpr std::size_t fileBytes = 200u << 20, rangeBytes = 64u << 10;

const Vesk::Bench::Comparison rangeVsPread{"RangeThroughResponder", "RangeThroughPread", 1.2};
const Vesk::Bench::Comparison roundTripVsFloor{"CommandRoundTrip/bridge/iterations:1", "CommandRoundTrip/floor/iterations:1",
                                               2.0};

struct SampleFile
{
    SampleFile() : folder(fs::temp_directory_path() / fs::unique_path("frontend-bench-%%%%-%%%%"))
    {
        fs::create_directories(folder / "factory");
        std::ofstream out((folder / "factory/big.wav").string(), std::ios::binary);
        std::vector<char> chunk(1u << 20);
        std::mt19937 random(7);
        for (auto& c : chunk)
            c = static_cast<char>(random());
        for (std::size_t i = 0; i < fileBytes / chunk.size(); ++i)
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ~SampleFile()
    {
        boost::system::error_code error;
        fs::remove_all(folder, error);
    }
    fs::path folder;
};

const SampleFile& sampleFile()
{
    static const SampleFile file;
    return file;
}

// The same sequence of range starts for both rows.
std::vector<std::size_t> rangeStarts()
{
    std::vector<std::size_t> starts(1024);
    std::mt19937 random(3);
    for (auto& start : starts)
        start = random() % (fileBytes / rangeBytes) * rangeBytes;
    return starts;
}

void RangeThroughResponder(benchmark::State& state)
{
    const auto& file = sampleFile();
    const WebAppResolver::WebAppResolverImpl resolver(
        std::string(offlineHost), file.folder / "webapp", [&] { return (file.folder / "factory").string(); },
        [] { return std::string(); }, [] { return std::string(); }, [] { return std::string(); }, "", "");
    const auto starts = rangeStarts();
    std::size_t next = 0;
    for (auto _ : state)
    {
        const auto start = starts[next++ % starts.size()];
        const auto range = "bytes=" + std::to_string(start) + "-" + std::to_string(start + rangeBytes - 1);
        const auto response = respondToSchemeRequest(resolver, "app://morvel.invalid/factory-resources/big.wav", range);
        // The body as it is sent: read from the file piece by piece, each piece handed on in place.
        const auto sent = response.writeBody([](std::string_view piece) {
            benchmark::DoNotOptimize(piece.data());
            return true;
        });
        if (response.status != 206 || sent != rangeBytes)
            state.SkipWithError("range not served");
    }
    Vesk::Bench::reportPerChannelSample(state, rangeBytes);
}

// The floor: open, pread and close the same range.
void RangeThroughPread(benchmark::State& state)
{
    const auto path = (sampleFile().folder / "factory/big.wav").string();
    const auto starts = rangeStarts();
    std::size_t next = 0;
    for (auto _ : state)
    {
        const auto start = starts[next++ % starts.size()];
        std::string bytes(rangeBytes, '\0');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::pread(fd, bytes.data(), rangeBytes, static_cast<off_t>(start)) != static_cast<ssize_t>(rangeBytes))
            state.SkipWithError("pread failed");
        ::close(fd);
        benchmark::DoNotOptimize(bytes.data());
    }
    Vesk::Bench::reportPerChannelSample(state, rangeBytes);
}

// A full state dump of 1 MB through the bridge, up to the frame written to the
// web-view process's socket (the view process itself is not part of this run).
void FullStateDumpToViewFrame(benchmark::State& state)
{
    struct FramingView : ScriptView
    {
        void executeScript(const std::string& script) override
        {
            frame = encodeFrame(FrameKind::evaluateScript, {script});
            benchmark::DoNotOptimize(frame.data());
        }
        void registerWebMessageHandler(std::string_view, std::function<void(const WebMessage&)>) override {}
        std::string frame;
    } view;
    WebMessageIntegration bridge(view, [](std::string) {});
    std::string dump = "[";
    while (dump.size() < (1u << 20))
        dump += R"({"type":"parameter","instance":12,"name":"cutoff","value":0.123456789},)";
    dump.back() = ']';
    for (auto _ : state)
        bridge.sendToWebApp(dump);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump.size()));
}

// The page, its view process and the plug-in's side, with a controller that
// answers the pending-files command at once.
struct PageSession
{
    explicit PageSession(bool viewAnswersItself)
        : folder(fs::temp_directory_path() / fs::unique_path("frontend-bench-view-%%%%-%%%%"))
    {
        if (!xvfb.start())
            return;
        resolver = makeWebAppResolver("veskd", [] { return std::string(); }, [] { return std::string(); },
                                      [] { return std::string(); });
        ViewProcessOptions options{MORVEL_WEBVIEW_EXECUTABLE, folder / "data",
                                   {},
                                   {"--answer-messages-itself", viewAnswersItself ? "1" : "0"}};
        ViewProcessHost::Events events;
        events.loadFinished = [this](const std::string&) { loaded = true; };
        host.emplace(options, resolver->impl(), thread.poster(), std::move(events));
        bridge.emplace(*host, [this](std::string text) { onMessage(text); });
        host->loadUrl(startPageUrl);
        thread.runUntil([this] { return loaded; });
    }
    ~PageSession()
    {
        bridge.reset();
        host.reset();
        boost::system::error_code error;
        fs::remove_all(folder, error);
    }

    void onMessage(const std::string& text)
    {
        const auto value = boost::json::parse(text).as_object();
        if (const auto* probe = value.if_contains("probe"))
        {
            result = *probe;
            return;
        }
        const auto& command = value.at("command").as_object();
        if (command.at("action") == "take-pending-open-files")
            bridge->replyToWebApp(R"({"domain":"rpc","notification":{"action":"completed","parameters":{"result":[],"rpcid":)" +
                                  boost::json::serialize(command.at("parameters").at("rpcid")) + "}}}");
    }

    fs::path folder;
    Testing::XvfbServer xvfb;
    Testing::MessageThread thread;
    std::shared_ptr<WebAppResolver> resolver;
    std::optional<ViewProcessHost> host;
    std::optional<WebMessageIntegration> bridge;
    bool loaded = false;
    std::optional<boost::json::value> result;
};

void CommandRoundTrip(benchmark::State& state, bool viewAnswersItself)
{
    // The bridge's records would go to the console here; the product's sinks filter them.
    boost::log::core::get()->set_logging_enabled(false);
    PageSession session(viewAnswersItself);
    if (!session.loaded)
    {
        state.SkipWithError("the page did not load under Xvfb");
        return;
    }
    double mean = 0, p50 = 0, p99 = 0;
    for (auto _ : state)
    {
        session.result.reset();
        session.host->executeScript(R"((async () => {
            while (!window.app) await new Promise(done => setTimeout(done, 10));
            const times = [], first = performance.now();
            for (let i = 0; i < 1000; ++i) {
                const start = performance.now();
                await new Promise(done => {
                    window.app.onReply = done;
                    window.app.post('rpc', 'take-pending-open-files', {rpcid: 'b' + i});
                });
                times.push(performance.now() - start);
            }
            times.sort((a, b) => a - b);
            window.webkit.messageHandlers.sendToEngine.postMessage(JSON.stringify({probe: [(performance.now() - first) / 1000, times[499], times[989]]}));
        })())");
        if (!session.thread.runUntil([&] { return session.result.has_value(); }, std::chrono::seconds(120)))
        {
            state.SkipWithError("no result from the page");
            return;
        }
        const auto& times = session.result->as_array();
        mean = times.at(0).to_number<double>() / 1e3;
        p50 = times.at(1).to_number<double>() / 1e3;
        p99 = times.at(2).to_number<double>() / 1e3;
    }
    state.counters["per_sample"] = mean;
    state.counters["p50"] = p50;
    state.counters["p99"] = p99;
    boost::log::core::get()->set_logging_enabled(true);
}

BENCHMARK_CAPTURE(CommandRoundTrip, bridge, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CommandRoundTrip, floor, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RangeThroughResponder);
BENCHMARK(FullStateDumpToViewFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(RangeThroughPread);
} // namespace

int main(int argc, char** argv) { return Vesk::Bench::runBenchmarks(argc, argv); }
