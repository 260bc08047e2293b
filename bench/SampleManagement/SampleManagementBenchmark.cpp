// Sample streaming from disk: 64 stereo 24-bit 48 kHz files of 20 s, as WAV
// and as FLAC, in a folder on the build's own file system.
//   1. Disk reference: each file evicted from the page cache and read whole
//      with 1 MiB preads (sequential MB/s), and the same from the page cache.
//   2. Region reads on one thread from the page cache: the regions the
//      registry read in row 3, replayed through DecoderHandle::read and
//      through libsndfile (sf_seek + sf_readf_float, one handle per file).
//   3. Streaming 64, 128 and 256 voices from a cold page cache, the audio
//      thread paced at 128-frame blocks: block time (mean, worst) beside an
//      in-memory floor (and a cold one: the same copies, paced, from resident
//      frames not read lately), the voices' dry frames, the loader's MB/s.
//   4. Throughput: the same voices unpaced, each block as soon as every voice
//      has its frames: the loader's MB/s against row 1, and for FLAC against
//      what the registry's two loader threads can decode at most (row 1b:
//      two threads decoding whole files from the page cache with libFLAC).
// Every ratio is printed at the end, with its goal, from the medians of the
// repetitions (--benchmark_repetitions=N); the region reads also with their
// spread and whether they meet the goal.

#include "Codecs/Transcoding.h"
#include "SampleManagement/SampleDataRegistry.h"
#include "SampleManagement/Testing/StreamingVoice.h"
#include "SampleManagement/Testing/WatchedFileLoader.h"

#include <FLAC/stream_decoder.h>
#include <benchmark/benchmark.h>
#include <boost/filesystem/fstream.hpp>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef MORVEL_BENCH_DATA_DIR
// Fallback when the build sets no folder: the files then go below the working directory, so the
// place the program is started from decides whether files of an earlier run are found again.
#define MORVEL_BENCH_DATA_DIR "."
#endif

namespace
{
namespace SM = Vesk::SampleManagement;
using Clock = std::chrono::steady_clock;

constexpr int fileCount = 64;
constexpr int channels = 2;
constexpr int sampleRate = 48000;
// 960000 frames per file, or 7500 blocks of 128. The type is libsndfile's 64-bit frame count,
// since the value goes straight into its calls.
constexpr sf_count_t fileFrames = 20 * sampleRate;
constexpr std::uint64_t blockFrames = 128;
// 128 / 48000 = 2.667 ms, the time the audio thread has for one block. Without the cast to double
// the integer division would give 0.
constexpr double blockSeconds = double(blockFrames) / sampleRate;
// The loader delivers floats, but its frames are converted to MB at this size for both formats, so
// that WAV throughput is in the same bytes as the disk reference.
constexpr std::uint64_t bytesPerFrame = 6; // 24-bit stereo file data
constexpr std::uint64_t urgentFrames = 3360; // 0.07 s
// About 171 ms, or 64 blocks. Together with the urgent window a voice spans 11552 frames, the size
// the cold floor gives its buffers.
constexpr std::uint64_t refillFrames = 8192;
constexpr std::size_t pacedBlocks = 1500; // 4 s of audio per voice count

std::filesystem::path dataFolder() { return std::filesystem::path(MORVEL_BENCH_DATA_DIR) / "sample-management-files"; }

std::string fileSystemType(const std::filesystem::path& folder)
{
    // The word struct is needed here, because a function of the same name hides the type.
    struct statfs info{};
    if (::statfs(folder.c_str(), &info) != 0)
        return "unknown";
    // Unsigned, because the field is a signed type and a value such as 0x9123683E has its top bit
    // set in 32 bits.
    switch (static_cast<unsigned long>(info.f_type))
    {
    case 0xEF53: return "ext2/3/4";
    case 0x01021994: return "tmpfs";
    case 0x858458f6: return "ramfs";
    case 0x794c7630: return "overlayfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    default:
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(info.f_type));
        return text;
    }
    }
}

// On these file systems the page cache is the storage itself, so evict() cannot make a file cold.
// The rows that need a cold cache ask this first and skip themselves.
bool isRamFileSystem(const std::string& type) { return type == "tmpfs" || type == "ramfs"; }

// The files, written once and kept in the build folder for later runs.
struct Files
{
    // Both lists are filled in the same order: index k is the same audio in either format, and
    // also the zone number and the recorded file index.
    std::vector<std::filesystem::path> wav;
    std::vector<std::filesystem::path> flac;

    Files()
    {
        const auto folder = dataFolder();
        std::filesystem::create_directories(folder);
        std::vector<int> samples(static_cast<std::size_t>(fileFrames) * channels);
        for (int k = 0; k < fileCount; ++k)
        {
            wav.push_back(folder / ("voice" + std::to_string(k) + ".wav"));
            flac.push_back(folder / ("voice" + std::to_string(k) + ".flac"));
            // Mere existence is tested, and for both files of a pair: if one is missing, both are
            // written again. A change to the length, the rate or the noise takes effect only once
            // the old files have been deleted.
            if (std::filesystem::exists(wav.back()) && std::filesystem::exists(flac.back()))
                continue;
            // Band-limited noise compresses like real material.
            std::mt19937 random(static_cast<unsigned>(k) + 1);
            std::normal_distribution<double> normal(0.0, 1.0);
            // One filter memory per channel, picked by i % channels (even samples left, odd
            // samples right), so the channels carry independent noise. It restarts at zero for
            // every file.
            double state[channels] = {};
            for (std::size_t i = 0; i < samples.size(); ++i)
            {
                double& s = state[i % channels];
                // One-pole low-pass. Its output settles at a standard deviation of 0.02 / sqrt(1 -
                // 0.98 * 0.98), about 0.1, so the clamp below hardly ever acts.
                s = 0.98 * s + 0.02 * normal(random);
                // The factor is 8388607 * 256, the largest 24-bit value moved to the top of an
                // int: full scale still fits the int, and the low byte is what the 24-bit format
                // drops.
                samples[i] = static_cast<int>(std::clamp(s, -1.0, 1.0) * 2147483392.0);
            }
            SF_INFO info{};
            info.samplerate = sampleRate;
            info.channels = channels;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
            SNDFILE* file = sf_open(wav.back().c_str(), SFM_WRITE, &info);
            // The count is in frames, not samples: the call takes fileFrames * channels ints from
            // the buffer.
            sf_writef_int(file, samples.data(), fileFrames);
            // Must come before the conversion: closing completes the WAV file and its header, and
            // the FLAC encoder reads that file back from disk.
            sf_close(file);
            Vesk::Codecs::transcoding::wavToFlac(
                Vesk::Streams::SeekableIStream(boost::filesystem::ifstream(wav.back().string(), std::ios::binary)),
                Vesk::Streams::SeekableOStream(boost::filesystem::ofstream(flac.back().string(), std::ios::binary)));
        }
    }

    const std::vector<std::filesystem::path>& of(bool isFlac) const { return isFlac ? flac : wav; }
};

// The first call writes whatever files are missing, which can take long. main() makes that call
// before any row runs, so the writing is never part of a measurement.
const Files& files()
{
    static const Files instance;
    return instance;
}

// Drops one file from the page cache. The kernel discards only clean pages on this advice, so the
// data is synced first; otherwise a file written moments ago would stay in memory and a cold row
// would read it from there.
void evict(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void evictAll(const std::vector<std::filesystem::path>& paths)
{
    for (const auto& path : paths)
        evict(path);
}

// What every row found, for the closing table of ratios: one value per
// repetition, the median of them for the table.
struct Results
{
    // Keys are the format, then what was measured, such as "wav.disk" or "flac.128.mean". Times
    // are kept in seconds and rates per second; printSummary() scales them.
    std::map<std::string, std::vector<double>> values;
    void set(const std::string& key, double value) { values[key].push_back(value); }
    // A key without values gives NaN, which passes through every ratio built on it, so a skipped
    // row shows as nan in the table instead of a false number. Sorting works on a copy, which
    // keeps the values in the order of the repetitions.
    double get(const std::string& key) const
    {
        const auto found = values.find(key);
        if (found == values.end() || found->second.empty())
            return std::nan("");
        std::vector<double> v = found->second;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        // Four values 1, 2, 3, 4 give 0.5 * (v[1] + v[2]) = 2.5; three values give v[1].
        return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }
    double lowest(const std::string& key) const
    {
        const auto found = values.find(key);
        return found == values.end() || found->second.empty()
                   ? std::nan("")
                   : *std::min_element(found->second.begin(), found->second.end());
    }
    double highest(const std::string& key) const
    {
        const auto found = values.find(key);
        return found == values.end() || found->second.empty()
                   ? std::nan("")
                   : *std::max_element(found->second.begin(), found->second.end());
    }
    std::size_t count(const std::string& key) const
    {
        const auto found = values.find(key);
        return found == values.end() ? 0 : found->second.size();
    }
};
// Filled by the rows, which run one after another on the main thread, and read once they are done,
// so it needs no lock.
Results results;

// Row 1: sequential reads with 1 MiB preads.
double sequentialMBps(const std::vector<std::filesystem::path>& paths, bool cold)
{
    // Done before the clock starts, so that syncing and evicting do not count as reading.
    if (cold)
        evictAll(paths);
    std::vector<char> buffer(1 << 20);
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    for (const auto& path : paths)
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        for (off_t at = 0;;)
        {
            // Reads at explicit offsets until the end of the file (0) or an error (-1). A file
            // that cannot be opened ends its loop at once and adds no bytes.
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
            if (n <= 0)
                break;
            at += n;
            bytes += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
    }
    // MB means 1e6 bytes. The WAV set holds 64 * 960000 * 6 bytes, about 368.6 MB without headers,
    // so 0.5 s would give about 737 MB/s.
    return double(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

void diskReference(benchmark::State& state, bool isFlac, bool cold)
{
    const auto& paths = files().of(isFlac);
    double speed = 0;
    for (auto _ : state)
        speed = sequentialMBps(paths, cold);
    state.counters["MB/s"] = speed;
    // The name is put together here without key(), but has to come out the same, for example
    // "flac.pagecache", because printSummary() looks it up through key().
    results.set(std::string(isFlac ? "flac" : "wav") + (cold ? ".disk" : ".pagecache"), speed);
}

// Row 1b: libFLAC alone on as many threads as the registry has loaders, each
// decoding its share of the files whole from the page cache; frames are
// counted in the same bytes (24-bit stereo) as the loader's throughput.
constexpr int loaderThreads = 2;

// Called by libFLAC for every decoded block. The data pointer is the pair given at init: first
// counts frames (blocksize is per channel), second adds up one sample per block so that the
// decoded output is used.
FLAC__StreamDecoderWriteStatus countFrames(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                           const FLAC__int32* const buffer[], void* data)
{
    auto& sum = *static_cast<std::pair<std::uint64_t, std::int64_t>*>(data);
    sum.first += frame->header.blocksize;
    sum.second += buffer[0][0]; // touch the output
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}
// libFLAC refuses to initialise without an error callback. This one does nothing; the frame count
// shows how much was decoded.
void ignoreError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

void flacDecodeReference(benchmark::State& state)
{
    const auto& paths = files().of(true);
    // Brings the compressed files into the page cache, so that the threads below are limited by
    // decoding and not by the disk. The speed it returns is dropped.
    for (const auto& path : paths)
        sequentialMBps({path}, false);
    double speed = 0;
    for (auto _ : state)
    {
        std::atomic<std::uint64_t> frames{0};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        // The index is captured by value, since the loop changes it while the threads run. With
        // two threads, thread 0 takes files 0, 2 … 62 and thread 1 takes 1, 3 … 63.
        for (int t = 0; t < loaderThreads; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t k = static_cast<std::size_t>(t); k < paths.size(); k += loaderThreads)
                {
                    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
                    std::pair<std::uint64_t, std::int64_t> sum{0, 0};
                    // The address of sum becomes the callback's data pointer, so sum must outlive
                    // the decoder. If init fails nothing is decoded and the file adds 0 frames.
                    if (FLAC__stream_decoder_init_file(decoder, paths[k].c_str(), countFrames, nullptr, ignoreError,
                                                       &sum) == FLAC__STREAM_DECODER_INIT_STATUS_OK)
                        FLAC__stream_decoder_process_until_end_of_stream(decoder);
                    FLAC__stream_decoder_delete(decoder);
                    benchmark::DoNotOptimize(sum.second);
                    // Added once per file rather than once per block, so the threads hardly
                    // contend for the shared counter.
                    frames += sum.first;
                }
            });
        for (auto& thread : threads)
            thread.join();
        // Taken after both joins, so the slower thread sets the time. Decoded frames are counted
        // as 6 bytes each, not as the smaller compressed size.
        speed = double(frames.load() * bytesPerFrame) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["MB/s"] = speed;
    results.set("flac.decode", speed);
}

// The regions the registry read, recorded by a loader around the file loader.
struct Region
{
    // An index into the path list, the same for WAV and FLAC; regionReads() opens its handles in
    // that order.
    std::size_t file;
    std::uint64_t start;
    std::uint64_t frames;
};
struct RegionLog
{
    // Atomic and outside the mutex: decoders add to it after their reads, while stream() reads it
    // on the audio thread without taking a lock.
    std::atomic<std::uint64_t> framesRead{0};
    // Guards the file index, the regions and the format flag, which stream() sets and the decoders
    // use.
    std::mutex mutex;
    std::map<std::string, std::size_t> fileIndex;
    // Indexed by the format flag: 0 for WAV, 1 for FLAC. The lists keep growing over all runs, so
    // row 2 replays whatever was recorded by the time it starts.
    std::vector<Region> regions[2];
    bool isFlac = false;
};
// Global because recordReads() receives only a location and a decoder, and has no other way to
// reach the log.
RegionLog regionLog;

struct RecordingDecoder final : SM::Testing::ForwardingDecoder
{
    RecordingDecoder(SM::DecoderHandle r, std::size_t f) : ForwardingDecoder(std::move(r)), file(f) {}
    std::uint64_t read_(const Vesk::Audio::InterleavedBufferView<float>& view, std::uint64_t start) override
    {
        {
            // The lock covers the entry alone and is released before the read below; held across
            // it, it would make the loader threads decode one after the other.
            const std::lock_guard lock(regionLog.mutex);
            regionLog.regions[regionLog.isFlac].push_back({file, start, view.frames});
        }
        const std::uint64_t got = real.read(view, start);
        // Frames delivered, not requested: a read that runs past the end of a file logs its full
        // region above but counts what it got.
        regionLog.framesRead += got;
        return got;
    }
    std::size_t file;
};

// The hook given to the file loader: takes a freshly opened decoder and returns it wrapped in one
// that logs its reads under the file's index.
SM::DecoderHandle recordReads(const SM::SampleLocation& location, SM::DecoderHandle decoder)
{
    std::size_t file = 0;
    {
        const std::lock_guard lock(regionLog.mutex);
        // Throws for a path not in the index, so stream() must fill the index, with the same path
        // strings, before it registers any samples.
        file = regionLog.fileIndex.at(location.filePath()->string());
    }
    return SM::DecoderHandle(std::make_shared<RecordingDecoder>(std::move(decoder), file));
}

// Rows 3 and 4: voices over the files, the audio thread as the sampler runs it.
double threadCpuSeconds()
{
    // This clock counts only while the calling thread runs, so sleeping and waiting do not show.
    // Two readings can be subtracted only if the same thread took both.
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct StreamingRun
{
    double meanCpuSeconds = 0; // the audio thread's own CPU time per block
    double worstCpuSeconds = 0;
    double meanBlockSeconds = 0;
    double worstBlockSeconds = 0;
    double floorMeanSeconds = 0;
    // Measured in paced runs only; 0 otherwise.
    double coldFloorCpuSeconds = 0;
    // The audio thread's own counts over the streaming blocks (sleeps included).
    long minorFaults = 0;
    long preemptions = 0;
    // Frames the voices should have played but did not have in memory when their block came.
    std::uint64_t dryFrames = 0;
    double loaderMBps = 0;
};

// The cold floor: the same copies, paced like the streaming rows, from
// resident frames this thread has not read lately: per voice a buffer of the
// frames a streamed voice keeps (its urgent and refill windows), written by
// another thread, read forward 128 frames a block. Streamed frames reach the
// audio thread the same way, so this is what the memory system costs; the
// floor above reads one small array that stays in the processor's cache.
double coldFloorCpuSeconds(std::size_t voiceCount, std::size_t blocks)
{
    // 11552 stereo float frames, about 92 KB per voice: 256 voices read through some 23.7 MB.
    constexpr std::uint64_t frames = urgentFrames + refillFrames;
    std::vector<std::vector<float>> buffers(voiceCount);
    // The writing thread takes the page faults of the first touch, so the loop below finds the
    // pages resident. It is joined before any reading starts.
    std::thread([&] {
        for (auto& buffer : buffers)
            buffer.assign(frames * channels, 0.25f);
    }).join();
    std::vector<float> out(blockFrames * channels);
    std::vector<std::uint64_t> positions(voiceCount);
    // Spreads the voices over their buffers: voice 12 starts at 11964 % 11424 = 540. Staying below
    // 11424 leaves room for a whole block behind every position.
    for (std::size_t v = 0; v < voiceCount; ++v)
        positions[v] = (v * 997) % (frames - blockFrames);
    double cpuTotal = 0;
    auto next = Clock::now();
    for (std::size_t b = 0; b < blocks; ++b)
    {
        // The deadline moves by a fixed step from the previous deadline, not from the present
        // time, so a late wake-up shortens the next sleep and the average pace holds.
        next += std::chrono::nanoseconds(static_cast<long long>(blockSeconds * 1e9));
        std::this_thread::sleep_until(next);
        const double cpu0 = threadCpuSeconds();
        for (std::size_t v = 0; v < voiceCount; ++v)
        {
            // The same stagger as in stream(): voice 100 joins at block 3. Both means thus spread
            // over the same number of voice blocks.
            if (b < v % 97)
                continue;
            std::memcpy(out.data(), buffers[v].data() + positions[v] * channels,
                        blockFrames * channels * sizeof(float));
            // Wraps before a copy could run past the end: 11400 + 128 = 11528 becomes 104.
            positions[v] = (positions[v] + blockFrames) % (frames - blockFrames);
            benchmark::DoNotOptimize(out.data());
        }
        cpuTotal += threadCpuSeconds() - cpu0;
    }
    return cpuTotal / double(blocks);
}

// One whole run: evict the files, register them as zones, create the voices, play all blocks on
// this thread, then time the floors over the same number of blocks. Paced, blocks come at
// real-time intervals and late data shows as dry frames; unpaced, each block waits for its data,
// so the loader sets the speed.
StreamingRun stream(bool isFlac, std::size_t voiceCount, bool paced)
{
    const auto& paths = files().of(isFlac);
    {
        const std::lock_guard lock(regionLog.mutex);
        regionLog.isFlac = isFlac;
        for (std::size_t k = 0; k < paths.size(); ++k)
            regionLog.fileIndex[paths[k].string()] = k;
    }
    // Has to precede the registration: the preloads and all later reads then start from a cold
    // cache.
    evictAll(paths);
    SM::SampleDataRegistry registry;
    registry.registerLoader(SM::Testing::WatchedFileLoader{&recordReads, {}});
    auto handle = registry.registerInstance("bench");
    SM::SampleRequest request;
    request.zoneCount = paths.size();
    // Zone k is file k, which is why a voice can name its zone by v % paths.size() below.
    for (std::size_t k = 0; k < paths.size(); ++k)
        request.addZone(k, {SM::SampleLocation::fromFilePath(paths[k].string()), {SM::PreloadStartWithRate{0, 1.0f}}});
    const auto registration = registry.registerSamples("bench", request);
    handle->afterProcess(true); // the preloads are in before the clock starts

    const int owner = 0;
    // Held by pointer, so a voice keeps its address: stream messages carry that address, and the
    // handler below casts it back.
    std::vector<std::unique_ptr<SM::Testing::StreamingVoice>> voices;
    // With 64 voices each has a file to itself; with 256, voices 0, 64, 128 and 192 share file 0.
    for (std::size_t v = 0; v < voiceCount; ++v)
        voices.push_back(std::make_unique<SM::Testing::StreamingVoice>(registration, v % paths.size(), &owner, urgentFrames, refillFrames));
    std::vector<float> out(blockFrames * channels);
    // Runs on this thread, inside processStreamUpdates(). It hands a message to the voice that its
    // reader pointer names.
    const auto handler = [&](const SM::SampleMapRegistration::StreamMessage& message) noexcept {
        static_cast<SM::Testing::StreamingVoice*>(const_cast<void*>(message.reader))->deliver(message);
    };
    // Voices start staggered over the first 97 blocks, so that the voices of
    // one file stand at different positions.
    const auto startBlock = [](std::size_t v) { return v % 97; };
    // Taken after the preloads, so their frames do not count towards the loader's throughput.
    const std::uint64_t framesReadBefore = regionLog.framesRead.load();
    // 7460 blocks unpaced. Even a voice that plays from block 0 needs just 954880 of its 960000
    // frames, so no voice runs out of file and the load stays even to the end.
    const std::size_t blocks = paced ? pacedBlocks : std::size_t(fileFrames / blockFrames) - 40;

    StreamingRun run;
    double total = 0;
    double cpuTotal = 0;
    rusage usageBefore{};
    ::getrusage(RUSAGE_THREAD, &usageBefore);
    const auto begin = Clock::now();
    auto next = begin;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        if (paced)
        {
            // Absolute deadlines, as in the cold floor: a block that overruns takes from the next
            // sleep and does not shift the schedule.
            next += std::chrono::nanoseconds(static_cast<long long>(blockSeconds * 1e9));
            std::this_thread::sleep_until(next);
        }
        else
        {
            // Wait until every playing voice has its next block.
            for (;;)
            {
                // Needed on every pass: loaded frames reach the voices through these messages, and
                // without them the check below would never change.
                registration->processStreamUpdates(handler);
                const bool ready = std::all_of(voices.begin(), voices.end(), [&](const auto& voice) {
                    const auto* cache = voice->cache();
                    // There is nothing to wait for here, so the voice counts as ready; otherwise
                    // one such voice would hold up all the others for good.
                    if (cache == nullptr || voice->finished())
                        return true;
                    // Near the end of a file less than a block remains: with 50 frames left, 50
                    // are enough.
                    const auto wanted = std::min(blockFrames, cache->totalFrames() - voice->position());
                    std::uint64_t have = 0;
                    // A block may lie across several spans, say 100 frames and then 28. An empty
                    // span is a gap, and the voice is not ready even if later frames are there.
                    for (std::uint64_t p = voice->position(); have < wanted;)
                    {
                        const auto span = cache->framesAt(p);
                        if (span.frames == 0)
                            break;
                        have += span.frames;
                        p += span.frames;
                    }
                    return have >= wanted;
                });
                if (ready)
                    break;
                handle->afterProcess(false);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        // Both clocks start after the sleep or the wait, so the block figures hold the block's own
        // work alone.
        const auto t0 = Clock::now();
        const double cpu0 = threadCpuSeconds();
        registration->processStreamUpdates(handler);
        for (const auto& voice : voices)
            voice->prefetch(blockFrames);
        for (std::size_t v = 0; v < voices.size(); ++v)
        {
            auto& voice = *voices[v];
            // The order matters: the block test comes first, so that start() is not called before
            // the voice's turn. A voice that cannot start yet is passed over and adds no dry
            // frames.
            if (b < startBlock(v) || !voice.start() || voice.finished())
                continue;
            const std::uint64_t wanted = std::min(blockFrames, voice.cache()->totalFrames() - voice.position());
            const std::uint64_t got =
                voice.read(Vesk::Audio::InterleavedStaticBufferView<float, 2>(blockFrames, out.data()));
            // got is capped because the difference is unsigned: wanted 50 and got 128 must give 0
            // and not wrap round. Wanted 128 and got 100 gives 28 dry frames.
            run.dryFrames += wanted - std::min(got, wanted);
            voice.requestAhead();
            voice.evictBehind();
        }
        // Inside the timed part, since the audio thread pays for this call in every block.
        handle->afterProcess(false);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = threadCpuSeconds() - cpu0;
        cpuTotal += cpu;
        run.worstCpuSeconds = std::max(run.worstCpuSeconds, cpu);
        total += seconds;
        run.worstBlockSeconds = std::max(run.worstBlockSeconds, seconds);
        benchmark::DoNotOptimize(out.data());
    }
    // Read before the floors run. It includes the sleeps, so in a paced run the loader's rate
    // follows the demand, not its capacity: 64 voices play 64 * 48000 * 6 bytes, about 18.4 MB/s.
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    rusage usageAfter{};
    ::getrusage(RUSAGE_THREAD, &usageAfter);
    run.minorFaults = usageAfter.ru_minflt - usageBefore.ru_minflt;
    run.preemptions = usageAfter.ru_nivcsw - usageBefore.ru_nivcsw;
    run.meanBlockSeconds = total / double(blocks);
    run.meanCpuSeconds = cpuTotal / double(blocks);
    run.loaderMBps = double((regionLog.framesRead.load() - framesReadBefore) * bytesPerFrame) / 1e6 / wall;

    // The floor: the same frames copied from arrays in memory.
    std::vector<float> memory(static_cast<std::size_t>(sampleRate) * 4 * channels, 0.25f);
    std::vector<std::uint64_t> positions(voiceCount, 0);
    double floorTotal = 0;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        const auto t0 = Clock::now();
        for (std::size_t v = 0; v < voiceCount; ++v)
        {
            if (b < startBlock(v))
                continue;
            // Voices sit 997 frames apart and wrap within the 4 s array, one block short of its
            // end so that the copy stays inside.
            const std::uint64_t at = (positions[v] + v * 997) % (memory.size() / channels - blockFrames);
            std::memcpy(out.data(), memory.data() + at * channels, blockFrames * channels * sizeof(float));
            positions[v] += blockFrames;
            benchmark::DoNotOptimize(out.data());
        }
        floorTotal += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    run.floorMeanSeconds = floorTotal / double(blocks);
    // It sleeps through as many blocks as the run did, another 4 s, so the unpaced runs leave it
    // out.
    if (paced)
        run.coldFloorCpuSeconds = coldFloorCpuSeconds(voiceCount, blocks);
    // The handle is moved away here and must not be used after this.
    registry.unregisterInstance("bench", std::move(handle));
    return run;
}

std::string key(bool isFlac, const std::string& what) { return std::string(isFlac ? "flac." : "wav.") + what; }

void streaming(benchmark::State& state, bool isFlac, std::size_t voices)
{
    // Returns before anything is recorded, so the summary shows nan for this row.
    if (isRamFileSystem(fileSystemType(dataFolder())))
    {
        state.SkipWithError("the files sit on a RAM file system: no cold page cache");
        return;
    }
    StreamingRun run;
    // A second iteration would overwrite the first; main() registers the rows with one iteration
    // and leaves repeats to the repetitions.
    for (auto _ : state)
        run = stream(isFlac, voices, true);
    const std::string prefix = key(isFlac, std::to_string(voices));
    // Share of the 2.667 ms a block may take: 26.7 µs is 1 %.
    state.counters["mean_block_%"] = 100 * run.meanBlockSeconds / blockSeconds;
    state.counters["worst_block_%"] = 100 * run.worstBlockSeconds / blockSeconds;
    state.counters["mean_us"] = run.meanBlockSeconds * 1e6;
    state.counters["worst_us"] = run.worstBlockSeconds * 1e6;
    state.counters["floor_us"] = run.floorMeanSeconds * 1e6;
    state.counters["cold_floor_cpu_us"] = run.coldFloorCpuSeconds * 1e6;
    state.counters["cpu_mean_us"] = run.meanCpuSeconds * 1e6;
    state.counters["cpu_worst_us"] = run.worstCpuSeconds * 1e6;
    state.counters["dry_frames"] = double(run.dryFrames);
    state.counters["audio_minor_faults"] = double(run.minorFaults);
    state.counters["audio_preemptions"] = double(run.preemptions);
    state.counters["loader_MB/s"] = run.loaderMBps;
    results.set(prefix + ".mean", run.meanBlockSeconds);
    results.set(prefix + ".worst", run.worstBlockSeconds);
    results.set(prefix + ".floor", run.floorMeanSeconds);
    results.set(prefix + ".coldfloor", run.coldFloorCpuSeconds);
    results.set(prefix + ".cpu", run.meanCpuSeconds);
    results.set(prefix + ".cpuworst", run.worstCpuSeconds);
    results.set(prefix + ".dry", double(run.dryFrames));
}

void throughput(benchmark::State& state, bool isFlac, std::size_t voices)
{
    if (isRamFileSystem(fileSystemType(dataFolder())))
    {
        state.SkipWithError("the files sit on a RAM file system: no cold page cache");
        return;
    }
    StreamingRun run;
    // Unpaced: the voices take blocks as fast as the frames arrive, so the wall time measures the
    // loader.
    for (auto _ : state)
        run = stream(isFlac, voices, false);
    state.counters["loader_MB/s"] = run.loaderMBps;
    results.set(key(isFlac, std::to_string(voices) + ".throughput"), run.loaderMBps);
}

// Row 2: the recorded regions replayed from the page cache.
void regionReads(benchmark::State& state, bool isFlac, bool ours)
{
    const auto& paths = files().of(isFlac);
    std::vector<Region> regions;
    {
        const std::lock_guard lock(regionLog.mutex);
        // A copy, so the lock is not held while the regions are replayed.
        regions = regionLog.regions[isFlac];
    }
    // Happens when a filter leaves out the streaming rows, or when they skipped themselves on a
    // RAM file system.
    if (regions.empty())
    {
        state.SkipWithError("no regions recorded (row 3 did not run)");
        return;
    }
    for (const auto& path : paths) // warm the page cache
        sequentialMBps({path}, false);
    std::uint64_t largest = 0;
    for (const Region& r : regions)
        largest = std::max(largest, r.frames);
    // Sized once for the largest region, so no allocation falls into the timed loops and both
    // readers write to the same memory.
    std::vector<float> buffer(largest * channels);
    std::uint64_t frames = 0;
    double seconds = 0;
    for (auto _ : state)
    {
        if (ours)
        {
            const SM::SampleFileLoader loader;
            // Opened in the order of the path list, because a region names its file by that index.
            // Opening is done before the clock starts, here and for libsndfile below.
            std::vector<SM::DecoderHandle> handles;
            for (const auto& path : paths)
                handles.push_back(loader.openLocation(SM::SampleLocation::fromFilePath(path.string())));
            const auto start = Clock::now();
            for (const Region& r : regions)
                frames += handles[r.file].read({Vesk::Audio::DynamicChannelsTag{channels}, r.frames, buffer.data()},
                                               r.start);
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
        else
        {
            std::vector<SNDFILE*> handles;
            for (const auto& path : paths)
            {
                SF_INFO info{};
                handles.push_back(sf_open(path.c_str(), SFM_READ, &info));
            }
            const auto start = Clock::now();
            for (const Region& r : regions)
            {
                // Needed for every region: they are replayed in the order recorded, which jumps
                // between files and positions.
                sf_seek(handles[r.file], static_cast<sf_count_t>(r.start), SEEK_SET);
                frames += static_cast<std::uint64_t>(
                    sf_readf_float(handles[r.file], buffer.data(), static_cast<sf_count_t>(r.frames)));
            }
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            for (SNDFILE* h : handles)
                sf_close(h);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    // Frames and seconds both add up over the iterations, so this is the mean rate over all of
    // them.
    const double rate = double(frames) / seconds;
    state.counters["frames/s"] = rate;
    results.set(key(isFlac, ours ? "regions.ours" : "regions.sndfile"), rate);
}

void printSummary()
{
    const std::string type = fileSystemType(dataFolder());
    std::printf("\nSample streaming summary (files on %s%s)\n", type.c_str(),
                isRamFileSystem(type) ? ", a RAM file system: cold rows skipped" : "");
    const double decode = results.get("flac.decode");
    std::printf("FLAC: libFLAC alone on %d threads decodes %.0f MB/s (24-bit stereo bytes)\n", loaderThreads, decode);
    for (const bool isFlac : {false, true})
    {
        const char* format = isFlac ? "FLAC" : "WAV";
        const double disk = results.get(key(isFlac, "disk"));
        std::printf("%s: sequential read %.0f MB/s cold, %.0f MB/s from the page cache\n", format, disk,
                    results.get(key(isFlac, "pagecache")));
        const std::string ours = key(isFlac, "regions.ours");
        const std::string sndfile = key(isFlac, "regions.sndfile");
        // NaN if either side did not run. It is tested for first in the output below, because NaN
        // >= 1.0 is false and would read as a missed goal.
        const double regionRatio = results.get(ours) / results.get(sndfile);
        std::printf("%s: region reads ours %.0f M frames/s (%.0f-%.0f over %zu), libsndfile %.0f M frames/s "
                    "(%.0f-%.0f over %zu), ours / libsndfile = %.2f (goal >= 1.0: %s)\n",
                    format, results.get(ours) / 1e6, results.lowest(ours) / 1e6, results.highest(ours) / 1e6,
                    results.count(ours), results.get(sndfile) / 1e6, results.lowest(sndfile) / 1e6,
                    results.highest(sndfile) / 1e6, results.count(sndfile), regionRatio,
                    std::isnan(regionRatio) ? "not measured" : regionRatio >= 1.0 ? "met" : "missed");
        // Must list the voice counts registered in main(), since the keys are built from them.
        for (const int voices : {64, 128, 256})
        {
            const std::string prefix = key(isFlac, std::to_string(voices));
            std::printf("%s %3d voices: block mean %.2f %% (goal at 256: <= 2 %%), worst %.2f %% (<= 8 %%), "
                        "audio-thread CPU mean %.2f %% worst %.2f %%, "
                        "mean / floor = %.2f (<= 3), dry frames %.0f%s\n",
                        format, voices, 100 * results.get(prefix + ".mean") / blockSeconds,
                        100 * results.get(prefix + ".worst") / blockSeconds,
                        100 * results.get(prefix + ".cpu") / blockSeconds,
                        100 * results.get(prefix + ".cpuworst") / blockSeconds,
                        results.get(prefix + ".mean") / results.get(prefix + ".floor"), results.get(prefix + ".dry"),
                        voices <= 128 ? " (goal 0)" : "");
            // The first ratio sets CPU time against a floor timed by the wall clock; the second
            // compares CPU time with CPU time at the same pace.
            std::printf("%s %3d voices: audio-thread CPU mean / floor = %.2f (<= 3); "
                        "/ cold floor (the same copies from resident frames not read lately, %.1f us) = %.2f\n",
                        format, voices, results.get(prefix + ".cpu") / results.get(prefix + ".floor"),
                        1e6 * results.get(prefix + ".coldfloor"),
                        results.get(prefix + ".cpu") / results.get(prefix + ".coldfloor"));
            const double throughput = results.get(prefix + ".throughput");
            // FLAC can be held back by the disk or by decoding, so the goal applies to the lower:
            // with 500 MB/s from disk, 300 decoded and 240 reached, the ratio is 240 / 300 = 0.80.
            if (isFlac)
                std::printf("%s %3d voices: throughput %.0f MB/s / sequential = %.2f, / %d-thread libFLAC decode "
                            "= %.2f, / the lower of the two = %.2f (goal >= 0.7)\n",
                            format, voices, throughput, throughput / disk, loaderThreads, throughput / decode,
                            throughput / std::min(disk, decode));
            else
                std::printf("%s %3d voices: throughput %.0f MB/s / sequential = %.2f (goal >= 0.8)\n", format, voices,
                            throughput, throughput / disk);
        }
    }
}
} // namespace

int main(int argc, char** argv)
{
    files();
    std::printf("Sample files in %s (%s)\n", dataFolder().c_str(), fileSystemType(dataFolder()).c_str());
    // Rows run in the order registered here. Row 3 has to precede row 2, which replays its
    // regions, and row 4 comes last so that its reads do not join that replay.
    for (const bool isFlac : {false, true})
    {
        const std::string format = isFlac ? "FLAC" : "WAV";
        // One iteration, as a single pass already covers the whole file set; left to itself the
        // library would repeat the pass to fill its minimum time.
        benchmark::RegisterBenchmark((format + "/1 sequential read/disk").c_str(), diskReference, isFlac, true)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((format + "/1 sequential read/page cache").c_str(), diskReference, isFlac, false)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        if (isFlac)
            benchmark::RegisterBenchmark("FLAC/1b libFLAC decode/loader threads", flacDecodeReference)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        for (const std::size_t voices : {64u, 128u, 256u})
            benchmark::RegisterBenchmark((format + "/3 streaming paced/" + std::to_string(voices) + " voices").c_str(),
                                         streaming, isFlac, voices)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((format + "/2 region reads/ours").c_str(), regionReads, isFlac, true)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((format + "/2 region reads/libsndfile").c_str(), regionReads, isFlac, false)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        for (const std::size_t voices : {64u, 128u, 256u})
            benchmark::RegisterBenchmark((format + "/4 throughput/" + std::to_string(voices) + " voices").c_str(),
                                         throughput, isFlac, voices)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    // Parses the library's flags, such as the filter and the repetitions, so it must come before
    // the run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes after all rows, as the medians need the values of every repetition.
    printSummary();
    return 0;
}
