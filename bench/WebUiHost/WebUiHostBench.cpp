// Serving a 64 KiB range of a 200 MB sample file through the app scheme's
// resolver and responder, against pread of the same range (goal: 1.2 times).
// "per_sample" is the time per byte served here.
#include "Frontend/SchemeResponder.h"
#include "Frontend/ViewFrames.h"
#include "Frontend/WebAppResolver.h"
#include "Frontend/WebMessageIntegration.h"
#include "Bench/Comparison.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace
{
namespace fs = boost::filesystem;
using namespace Vesk::Frontend;

constexpr std::size_t fileBytes = 200u << 20, rangeBytes = 64u << 10;

const Vesk::Bench::Comparison rangeVsPread{"RangeThroughResponder", "RangeThroughPread", 1.2};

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
        if (response.status != 206 || response.body().size() != rangeBytes)
            state.SkipWithError("range not served");
        benchmark::DoNotOptimize(response.body().data());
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

BENCHMARK(RangeThroughResponder);
BENCHMARK(FullStateDumpToViewFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(RangeThroughPread);
} // namespace

int main(int argc, char** argv) { return Vesk::Bench::runBenchmarks(argc, argv); }
