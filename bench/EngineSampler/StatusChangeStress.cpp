// Streaming at real-time pace while the library's file status changes under
// it: a library of stereo 24-bit files (150 by default, more than the 128
// decoders the registry keeps open, so decoders are evicted and reattached
// all the time), one voice per file started at a random moment within the
// first second, 128-frame blocks paced by the clock as a host paces them, and
// another thread running `chmod -R a-w` over the library and later
// `chmod -R u+w` at random moments of every run.
//
// Per run it prints the voices that fell silent, in two kinds: a voice that
// ran dry (a block found its next frames missing) and got them later, and a
// voice that never got them; the sampler retires a voice of either kind, so
// its tail falls silent. Besides: the voices whose frames differ from the
// file's, the decoder reads that delivered fewer frames than they were asked
// for (a stream that refused to reattach), the streams closed by evictions,
// the decoders opened, and the reattaches that compared what they held with
// the file because its change time had moved (the loader's reads at offset 0
// beyond one per opened decoder, its header).
//
//   engine_sampler_status_change_bench [--runs N] [--files N] [--seconds S]
//       [--change chmod|none] [--cold] [--reregister] [--flac]
//       [--block FRAMES] [--early] [--sampler] [--drop-at-change]
//       [--drop-files-only] [--folder PATH] [--seed N]
//
// --change none: no chmod. --cold drops the page cache before every run (as
// root; otherwise each file's pages with posix_fadvise); every run has its
// own registry, so its scan cache starts empty. --reregister registers the
// library a second time, from another instance, right after each change (a
// rescan of the files whose change time moved while their streams reattach;
// with --change none, the same at the same moments over unchanged files).
// --drop-at-change drops the page cache right before each change moment;
// --drop-files-only drops only the library's pages, there and with --cold.
// --early lets the first change land from the start of the library's
// registration on (while it scans the files and opens decoders for the
// preloads). --sampler plays the voices with the sampler's own streaming step
// (its windows, request spread and eviction ahead and behind) and delivery
// instead of the sample-management suites' miniature voice.

#include "Engine/Processors/Sampler/StreamReaderPredictor.h"
#include "SampleManagement/SampleDataRegistry.h"
#include "SampleManagement/Testing/SampleFixtures.h"
#include "SampleManagement/Testing/StreamingVoice.h"
#include "SampleManagement/Testing/WatchedFileLoader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace SM = Vesk::SampleManagement;
using Clock = std::chrono::steady_clock;

constexpr int sampleRate = 48000;
constexpr std::uint64_t urgentFrames = 3360;
constexpr std::uint64_t refillFrames = 8192;

struct Options
{
    int runs = 10;
    int files = 150;
    double seconds = 4.0;
    bool change = true;
    bool cold = false;
    bool reregister = false;
    bool flac = false;
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "morvel-status-change-stress";
    unsigned seed = 1;
    std::uint64_t blockFrames = 128;
    bool early = false;
    bool sampler = false;
    bool dropAtChange = false;
    bool dropFilesOnly = false;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int k = 1; k < argc; ++k)
    {
        const std::string a = argv[k];
        const auto next = [&] {
            if (k + 1 >= argc)
                throw std::runtime_error("missing value after " + a);
            return std::string(argv[++k]);
        };
        if (a == "--runs")
            options.runs = std::stoi(next());
        else if (a == "--files")
            options.files = std::stoi(next());
        else if (a == "--seconds")
            options.seconds = std::stod(next());
        else if (a == "--change")
            options.change = next() != "none";
        else if (a == "--cold")
            options.cold = true;
        else if (a == "--reregister")
            options.reregister = true;
        else if (a == "--flac")
            options.flac = true;
        else if (a == "--folder")
            options.folder = next();
        else if (a == "--block")
            options.blockFrames = std::stoull(next());
        else if (a == "--drop-files-only")
            options.dropFilesOnly = true;
        else if (a == "--drop-at-change")
            options.dropAtChange = true;
        else if (a == "--sampler")
            options.sampler = true;
        else if (a == "--early")
            options.early = true;
        else if (a == "--seed")
            options.seed = static_cast<unsigned>(std::stoul(next()));
        else
            throw std::runtime_error("unknown argument " + a);
    }
    return options;
}

// The decoder reads of one run: how many delivered fewer frames than the
// file holds from their start, and how many streams were closed (evictions).
struct ReadCounts
{
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> shortReads{0};
    std::atomic<std::uint64_t> closes{0};
    std::atomic<std::uint64_t> opens{0};
};

std::atomic<std::uint64_t> headReads{0};

ssize_t countingPread(int descriptor, void* buffer, std::size_t count, off_t offset)
{
    if (offset == 0)
        ++headReads;
    return ::pread(descriptor, buffer, count, offset);
}

struct CountingDecoder final : SM::Testing::ForwardingDecoder
{
    CountingDecoder(SM::DecoderHandle r, ReadCounts* c) : ForwardingDecoder(std::move(r)), counts(c) {}
    std::uint64_t read_(const Vesk::Audio::InterleavedBufferView<float>& view, std::uint64_t start) override
    {
        const std::uint64_t got = real.read(view, start);
        ++counts->reads;
        const std::uint64_t frames = real.frames();
        if (start < frames && got < std::min(view.frames, frames - start))
            ++counts->shortReads;
        return got;
    }
    void closeStream_() override
    {
        ++counts->closes;
        real.closeStream();
    }
    ReadCounts* counts;
};

// The file loader with every decoder it opens counted and its reads watched.
auto countingLoader(ReadCounts* counts)
{
    return SM::Testing::WatchedFileLoader{[counts](const SM::SampleLocation&, SM::DecoderHandle decoder) {
                                              ++counts->opens;
                                              return SM::DecoderHandle(
                                                  std::make_shared<CountingDecoder>(std::move(decoder), counts));
                                          },
                                          {}};
}

std::vector<std::filesystem::path> makeLibrary(const Options& options)
{
    std::filesystem::create_directories(options.folder);
    const int frames = static_cast<int>(options.seconds * sampleRate);
    std::vector<std::filesystem::path> paths;
    for (int k = 0; k < options.files; ++k)
    {
        const std::string stem = "zone" + std::to_string(k) + "-" + std::to_string(frames);
        const auto path = options.folder / (stem + (options.flac ? ".flac" : ".wav"));
        if (!std::filesystem::exists(path))
        {
            if (options.flac)
                SM::testing::flacFile(path, SF_FORMAT_PCM_24, 2, frames, sampleRate, nullptr,
                                      static_cast<unsigned>(k) + 11);
            else
                SM::testing::wavFile(path, SF_FORMAT_PCM_24, 2, frames, sampleRate, nullptr,
                                     static_cast<unsigned>(k) + 11);
        }
        paths.push_back(path);
    }
    return paths;
}

// Every file's frames as the loader reads them whole, without a stream that
// is ever detached.
std::vector<std::vector<float>> referenceOf(const std::vector<std::filesystem::path>& paths)
{
    std::vector<std::vector<float>> references;
    SM::SampleFileLoader loader;
    for (const auto& path : paths)
    {
        const auto location = SM::SampleLocation::fromFilePath(path.string());
        const SM::ScanResult scan = loader.scanLocation(location);
        if (scan.status != SM::ScanResult::ResultStatus::Ok)
            throw std::runtime_error("cannot scan " + path.string());
        std::vector<float> frames(scan.metadata->frames * 2);
        loader.loadPartFromLocation(location,
                                    Vesk::Audio::InterleavedBufferView<float>{Vesk::Audio::DynamicChannelsTag{2},
                                                                              scan.metadata->frames, frames.data()},
                                    0);
        references.push_back(std::move(frames));
    }
    return references;
}

// The whole page cache (as root), or the library's files alone.
void dropPageCache(const std::vector<std::filesystem::path>& paths, bool filesOnly)
{
    ::sync();
    if (!filesOnly)
    {
        std::ofstream drop("/proc/sys/vm/drop_caches");
        if (drop && (drop << "1" << std::flush))
            return;
    }
    for (const auto& path : paths)
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using StereoOut = Vesk::Audio::InterleavedStaticBufferView<float, 2>;

// A voice streaming one file from its start, as the harness plays it.
struct PlayingVoice
{
    virtual ~PlayingVoice() = default;
    // True once it plays (its zone's preload at frame 0 is here).
    virtual bool start() noexcept = 0;
    // Reads the next frames; returns how many were there.
    virtual std::uint64_t read(StereoOut out) noexcept = 0;
    // The voice's streaming step after the block.
    virtual void afterBlock() noexcept = 0;
    virtual std::uint64_t position() const noexcept = 0;
    virtual bool started() const noexcept = 0;
    virtual bool finished() const noexcept = 0;
};

// The miniature voice of the sample-management suites.
class MiniatureVoice final : public PlayingVoice
{
public:
    MiniatureVoice(std::shared_ptr<SM::SampleMapRegistration> registration, std::size_t zone, const void* owner)
        : voice_(std::move(registration), zone, owner, urgentFrames, refillFrames)
    {
    }
    bool start() noexcept override { return voice_.start(); }
    std::uint64_t read(StereoOut out) noexcept override { return voice_.read(out); }
    void afterBlock() noexcept override
    {
        voice_.requestAhead();
        voice_.evictBehind();
    }
    std::uint64_t position() const noexcept override { return voice_.position(); }
    bool started() const noexcept override { return voice_.started(); }
    bool finished() const noexcept override { return voice_.finished(); }
    static void deliver(const SM::SampleMapRegistration::StreamMessage& message) noexcept
    {
        static_cast<SM::Testing::StreamingVoice*>(const_cast<void*>(message.reader))->deliver(message);
    }

private:
    SM::Testing::StreamingVoice voice_;
};

// The sampler's own streaming side of a voice: its reader over a copy of the
// zone's preloaded cache, its voice-id cell, and the sampler's request step
// after every block (the sampler's delivery hands it its fragments).
class SamplerVoice final : public PlayingVoice
{
public:
    SamplerVoice(const std::shared_ptr<SM::SampleMapRegistration>& registration, std::size_t zone, const void* owner,
                 std::uint64_t blockFrames)
        : registration_(registration), zone_(zone), voiceId_(zone + 1),
          cell_(std::allocate_shared<SM::GenerationCounter>(
              Vesk::Memory::private_detail::RtAllocator<SM::GenerationCounter>(), voiceId_)),
          step_(registration_, owner, float(sampleRate), blockFrames)
    {
    }
    bool start() noexcept override
    {
        if (stream_)
            return true;
        const auto& zone = registration_->sampleMap.samples[zone_];
        if (!zone.fragmentCache || zone.fragmentCache->framesAt(0).frames == 0)
            return false;
        if (auto start = Vesk::Engine::startVoiceStream(*registration_, zone_))
            stream_.emplace(std::move(*start));
        if (stream_)
            stream_->reader.requestSpread = (zone_ * 997) % 4096;
        return stream_.has_value();
    }
    std::uint64_t read(StereoOut out) noexcept override
    {
        Vesk::Engine::StreamReaderPredictor& reader = stream_->reader;
        const std::uint64_t got = reader.readSamples(reader.position, out);
        reader.position += got;
        return got;
    }
    void afterBlock() noexcept override { step_.run(stream_->reader, zone_, voiceId_, cell_); }
    std::uint64_t position() const noexcept override { return stream_ ? stream_->reader.position : 0; }
    bool started() const noexcept override { return stream_.has_value(); }
    bool finished() const noexcept override
    {
        return stream_ && stream_->reader.position >= stream_->reader.cache.totalFrames();
    }

private:
    std::shared_ptr<SM::SampleMapRegistration> registration_;
    std::size_t zone_;
    std::uint64_t voiceId_;
    std::shared_ptr<SM::GenerationCounter> cell_;
    Vesk::Engine::StreamRequestStep step_;
    std::optional<Vesk::Engine::VoiceStreamStart> stream_;
};

struct RunResult
{
    int started = 0;
    int dryRecovered = 0; // ran dry, got its frames later
    int neverAnswered = 0; // ran dry and never got its frames
    int mismatched = 0;
    std::uint64_t dryBlocks = 0;
    double changes[2] = {-1, -1};
    std::uint64_t shortReads = 0;
    std::uint64_t reads = 0;
    std::uint64_t closes = 0;
    std::uint64_t opens = 0;
    std::uint64_t digestChecks = 0;
    std::string silent; // the files of the voices that never got their frames
};

RunResult runOnce(const Options& options, const std::vector<std::filesystem::path>& paths,
                  const std::vector<std::vector<float>>& references, std::mt19937& random)
{
    const std::string folder = options.folder.string();
    const std::uint64_t blockFrames = options.blockFrames;
    SM::testing::runProgram({"chmod", "-R", "u+w", folder});
    if (options.cold)
        dropPageCache(paths, options.dropFilesOnly);

    ReadCounts counts;
    headReads = 0;
    SM::SampleDataRegistry registry;
    registry.registerLoader(countingLoader(&counts));
    auto handle = registry.registerInstance("stress");
    SM::SampleRequest request;
    request.zoneCount = paths.size();
    for (std::size_t k = 0; k < paths.size(); ++k)
        request.addZone(k, {SM::SampleLocation::fromFilePath(paths[k].string()), {SM::PreloadStartWithRate{0, 1.0f}}});

    // Voices start within the first second; the run lasts until every voice
    // could have finished, and a second more for late frames.
    const std::uint64_t fileFrames = references.front().size() / 2;
    const auto totalBlocks = static_cast<std::size_t>(fileFrames / blockFrames);
    std::uniform_int_distribution<std::size_t> startOf(0, static_cast<std::size_t>(sampleRate / blockFrames));
    std::vector<std::size_t> startBlocks;
    for (std::size_t v = 0; v < paths.size(); ++v)
        startBlocks.push_back(startOf(random));
    const std::size_t lastStart = *std::max_element(startBlocks.begin(), startBlocks.end());
    const std::size_t blocks = lastStart + totalBlocks + sampleRate / blockFrames;
    const double runSeconds = double(blocks * blockFrames) / sampleRate;

    // The changes land at random moments while the voices stream (the first
    // from the registration on, with --early), counted from the first block.
    RunResult result;
    std::uniform_real_distribution<double> momentOf(0.3, std::max(0.4, runSeconds - 1.5));
    double moments[2] = {momentOf(random), momentOf(random)};
    std::sort(moments, moments + 2);
    if (options.early)
        moments[0] = std::uniform_real_distribution<double>(-0.3, 0.3)(random);
    std::promise<Clock::time_point> firstBlock;
    std::shared_future<Clock::time_point> origin = firstBlock.get_future().share();
    const auto registering = Clock::now();
    std::thread changer;
    if (options.change || options.reregister || options.dropAtChange)
        changer = std::thread([&] {
            const char* modes[2] = {"a-w", "u+w"};
            for (int k = 0; k < 2; ++k)
            {
                if (moments[k] < 0)
                    std::this_thread::sleep_until(registering + std::chrono::duration_cast<Clock::duration>(
                                                                    std::chrono::duration<double>(-moments[k])));
                else
                    std::this_thread::sleep_until(origin.get() + std::chrono::duration_cast<Clock::duration>(
                                                                     std::chrono::duration<double>(moments[k])));
                result.changes[k] = moments[k] < 0 ? -secondsSince(registering) : secondsSince(origin.get());
                if (options.dropAtChange)
                    dropPageCache(paths, options.dropFilesOnly);
                if (options.change)
                    SM::testing::runProgram({"chmod", "-R", modes[k], folder});
                if (options.reregister)
                {
                    auto other = registry.registerInstance("other" + std::to_string(k));
                    const auto again = registry.registerSamples("other" + std::to_string(k), request);
                    registry.unregisterInstance("other" + std::to_string(k), std::move(other));
                }
            }
        });

    const auto registration = registry.registerSamples("stress", request);
    handle->afterProcess(true);
    const int owner = 0;
    struct Voice
    {
        std::unique_ptr<PlayingVoice> voice;
        std::size_t startBlock = 0;
        std::uint64_t dryBlocks = 0;
        bool mismatched = false;
    };
    std::vector<Voice> voices;
    for (std::size_t v = 0; v < paths.size(); ++v)
    {
        std::unique_ptr<PlayingVoice> voice;
        if (options.sampler)
            voice = std::make_unique<SamplerVoice>(registration, v, &owner, blockFrames);
        else
            voice = std::make_unique<MiniatureVoice>(registration, v, &owner);
        voices.push_back({std::move(voice), startBlocks[v]});
    }
    const auto begin = Clock::now();
    firstBlock.set_value(begin);

    std::vector<float> out(blockFrames * 2);
    const Vesk::Engine::StreamDelivery delivery(&owner);
    const auto handler = [&](const SM::SampleMapRegistration::StreamMessage& message) noexcept {
        if (options.sampler)
            delivery(message);
        else
            MiniatureVoice::deliver(message);
    };
    auto next = begin;
    const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 * blockFrames / sampleRate));
    for (std::size_t b = 0; b < blocks; ++b)
    {
        next += period;
        std::this_thread::sleep_until(next);
        registration->processStreamUpdates(handler);
        for (std::size_t v = 0; v < voices.size(); ++v)
        {
            Voice& voice = voices[v];
            if (b < voice.startBlock || !voice.voice->start() || voice.voice->finished())
                continue;
            PlayingVoice& streaming = *voice.voice;
            const std::uint64_t position = streaming.position();
            const std::uint64_t wanted = std::min(blockFrames, fileFrames - position);
            const std::uint64_t got =
                streaming.read(StereoOut(blockFrames, out.data()));
            if (got < wanted)
                ++voice.dryBlocks;
            if (!std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * got),
                            references[v].begin() + static_cast<std::ptrdiff_t>(2 * position)))
                voice.mismatched = true;
            streaming.afterBlock();
        }
        handle->afterProcess(false);
    }
    if (changer.joinable())
        changer.join();
    registry.unregisterInstance("stress", std::move(handle));

    for (std::size_t v = 0; v < voices.size(); ++v)
    {
        const Voice& voice = voices[v];
        result.started += voice.voice->started() ? 1 : 0;
        result.dryBlocks += voice.dryBlocks;
        result.mismatched += voice.mismatched ? 1 : 0;
        if (!voice.voice->finished())
        {
            ++result.neverAnswered;
            result.silent += " " + paths[v].filename().string() + "@" + std::to_string(voice.voice->position());
        }
        else if (voice.dryBlocks != 0)
            ++result.dryRecovered;
    }
    result.shortReads = counts.shortReads;
    result.reads = counts.reads;
    result.closes = counts.closes;
    result.opens = counts.opens;
    result.digestChecks = headReads - std::min<std::uint64_t>(headReads, counts.opens);
    SM::testing::runProgram({"chmod", "-R", "u+w", folder});
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        const Options options = parse(argc, argv);
        const auto paths = makeLibrary(options);
        const auto references = referenceOf(paths);
        std::mt19937 random(options.seed);
        SM::loader_detail::setFileSystemCalls({&countingPread, nullptr});
        // A first change time below 0: that many seconds into the registration.
        std::printf("run cold change1_s change2_s started silent_never silent_late dry_blocks mismatched "
                    "short_reads reads stream_closes opens digest_checks\n");
        int lost = 0;
        for (int run = 0; run < options.runs; ++run)
        {
            const RunResult r = runOnce(options, paths, references, random);
            lost += r.neverAnswered + r.dryRecovered + r.mismatched;
            std::printf("%d %d %.3f %.3f %d %d %d %llu %d %llu %llu %llu %llu %llu%s%s\n", run, options.cold ? 1 : 0,
                        r.changes[0], r.changes[1], r.started, r.neverAnswered, r.dryRecovered,
                        static_cast<unsigned long long>(r.dryBlocks), r.mismatched,
                        static_cast<unsigned long long>(r.shortReads), static_cast<unsigned long long>(r.reads),
                        static_cast<unsigned long long>(r.closes), static_cast<unsigned long long>(r.opens),
                        static_cast<unsigned long long>(r.digestChecks), r.silent.empty() ? "" : " never:",
                        r.silent.c_str());
            std::fflush(stdout);
        }
        return lost == 0 ? 0 : 1;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
