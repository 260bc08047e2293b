// Content services against plain ways of doing the same work:
//   * the folder scan against an nftw walk that collects and sorts the same
//     names, against find(1), and (WAV files with sampler chunks) against nftw
//     plus opening each file and reading its first 4 KiB; the cost of one file
//     of 1 MB and of 100 MB (headers only, so it must not grow);
//   * WAV-to-FLAC of 64 stereo 24-bit 10 s files against `flac -8 --verify`,
//     one process per file through xargs -P, and one file on one thread;
//   * writeMultipleFiles of 1, 10 and 100 files of 20 KB against a plain
//     durable replace (temporary file, fsync, rename, one folder fsync).
#include "Application/ScanService.h"
#include "Application/WavToFlac.h"
#include "Bench/Comparison.h"
#include "IOAbstraction/MultipleFileWriting.h"

#include <fcntl.h>
#include <ftw.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

// Names start with a char ('f' + …), not a one-character literal: GCC 12
// warns falsely (-Wrestrict, its bug 105329) where such a literal goes into a
// std::string.
namespace
{
namespace fs = boost::filesystem;
namespace scan = Vesk::Frontend::ScanService;

// Passed wherever a scan or a conversion asks whether to stop, so the measured work runs to its
// end.
const scan::CancelPredicate never = [] { return false; };

fs::path benchRoot()
{
    // Built on the first call and shared by all rows, so a fixture made by one row is found again
    // by the next. The random part of the name keeps two runs of the program apart.
    static const fs::path root = [] {
        auto p = fs::temp_directory_path() / fs::unique_path("morvel-content-bench-%%%%-%%%%");
        fs::create_directories(p);
        std::atexit([] { fs::remove_all(benchRoot()); });
        return p;
    }();
    return root;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// A small WAV with a sampler chunk (one loop, unity note 60).
void writeWav(const fs::path& p, int channels, sf_count_t frames, int subtype = SF_FORMAT_PCM_16, unsigned seed = 1)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* file = sf_open(p.c_str(), SFM_WRITE, &info);
    // The loop end is capped at 1000 frames but must stay inside the file: a 64-frame file gets a
    // loop from 0 to 64, a 480,000-frame file one from 0 to 1000.
    SF_INSTRUMENT instrument{};
    instrument.basenote = 60;
    instrument.loop_count = 1;
    instrument.loops[0] = {SF_LOOP_FORWARD, 0, static_cast<unsigned>(std::min<sf_count_t>(frames, 1000)), 0};
    // Set before the first frame is written, because the header that carries the chunk stands
    // ahead of the audio data.
    sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument);
    // The fixed seed makes the samples the same in every run, so timings of different runs compare
    // the same input.
    std::mt19937 random(seed);
    // Samples are interleaved, so 4096 frames take 4096 ints for mono and 8192 for stereo.
    std::vector<int> block(4096 * static_cast<std::size_t>(channels));
    for (sf_count_t done = 0; done < frames;)
    {
        // The last block may be shorter: 480,000 frames are 117 full blocks (479,232 frames) and
        // one of 768. The buffer is refilled whole either way, and only its first n frames are
        // written.
        const auto n = std::min<sf_count_t>(4096, frames - done);
        // Quiet, band-limited noise compresses as real recordings do.
        for (auto& v : block)
            v = static_cast<int>(random() % 65536) << 12;
        sf_writef_int(file, block.data(), n);
        done += n;
    }
    sf_close(file);
}

// 10,000 files in 100 folders, four levels deep.
fs::path tree(const std::string& name, const std::string& extension, bool wav)
{
    const auto top = benchRoot() / name;
    // An existing folder is taken as complete and reused, with the other two arguments ignored.
    // Calls that share a name must therefore pass the same extension and kind of file.
    if (fs::exists(top))
        return top;
    for (int folder = 0; folder < 100; ++folder)
    {
        // Since 5 divides 20, each b folder has a single a parent: folder 37 becomes a2/b17/c37.
        // That gives 5 + 20 + 100 = 125 folders below the top, with files in the c folders only.
        const auto dir = top / ('a' + std::to_string(folder % 5)) / ('b' + std::to_string(folder % 20)) /
                         ('c' + std::to_string(folder));
        fs::create_directories(dir);
        for (int file = 0; file < 100; ++file)
        {
            const auto p = dir / ('f' + std::to_string(file) + extension);
            if (wav)
                writeWav(p, 1, 64);
            else
                std::ofstream(p.string()) << "x";
        }
    }
    return top;
}

// nftw hands its callback no user argument, so the target list travels through this global. It
// must be set before a walk starts, and two walks at the same time would mix their names.
std::vector<std::string>* nftwNames = nullptr;
int collect(const char* path, const struct stat*, int type, struct FTW*)
{
    // Under FTW_PHYS symbolic links arrive as another type and are left out. The top folder itself
    // is reported too, so the 10,000-file tree yields 10,126 names.
    if (type == FTW_F || type == FTW_D)
        nftwNames->emplace_back(path);
    // Any other value would end the walk early.
    return 0;
}

std::vector<std::string> nftwWalk(const fs::path& root, bool readHeaders)
{
    std::vector<std::string> names;
    nftwNames = &names;
    // The 64 limits how many directory descriptors nftw keeps open at once; FTW_PHYS stops it from
    // following symbolic links.
    nftw(root.c_str(), collect, 64, FTW_PHYS);
    if (readHeaders)
    {
        // Files are read in the order the walk found them, before sorting. The list also holds
        // folders: these open read-only, but the read on them fails and adds no data.
        char buffer[4096];
        for (const auto& name : names)
            if (const int fd = ::open(name.c_str(), O_RDONLY); fd >= 0)
            {
                benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
                ::close(fd);
            }
    }
    std::sort(names.begin(), names.end());
    return names;
}

void BM_ScanFolder(benchmark::State& state)
{
    // The tree is made before the timed loop, and only by the first row that needs it; the nftw
    // and find rows then walk the very same files.
    const auto root = tree("plain", ".dat", false);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            scan::scanFolder(root.string(), {".dat"}, true, -1, scan::FolderScanResultFormat::absolute, never));
    Vesk::Bench::reportPerChannelSample(state, 1);
}
// UseRealTime measures wall time and also adds "/real_time" to the row's name, which the
// comparisons at the end spell out.
BENCHMARK(BM_ScanFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NftwSortedNames(benchmark::State& state)
{
    const auto root = tree("plain", ".dat", false);
    for (auto _ : state)
        benchmark::DoNotOptimize(nftwWalk(root, false));
    Vesk::Bench::reportPerChannelSample(state, 1);
}
BENCHMARK(BM_NftwSortedNames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindCommand(benchmark::State& state)
{
    const auto root = tree("plain", ".dat", false);
    // -mindepth 1 leaves out the top folder, and -xtype judges a symbolic link by its target. The
    // time includes starting a shell and find in each iteration.
    for (auto _ : state)
        benchmark::DoNotOptimize(shell("find '" + root.string() + "' -mindepth 1 \\( -xtype f -o -xtype d \\) > /dev/null"));
    Vesk::Bench::reportPerChannelSample(state, 1);
}
BENCHMARK(BM_FindCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanFolderWav(benchmark::State& state)
{
    // Each file holds 64 mono 16-bit frames, 128 bytes of audio, so the 4 KiB read of the nftw row
    // covers it whole.
    const auto root = tree("wav", ".wav", true);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            scan::scanFolder(root.string(), {".wav"}, true, -1, scan::FolderScanResultFormat::absolute, never));
    Vesk::Bench::reportPerChannelSample(state, 1);
}
BENCHMARK(BM_ScanFolderWav)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NftwReadingHeaders(benchmark::State& state)
{
    const auto root = tree("wav", ".wav", true);
    for (auto _ : state)
        benchmark::DoNotOptimize(nftwWalk(root, true));
    Vesk::Bench::reportPerChannelSample(state, 1);
}
BENCHMARK(BM_NftwReadingHeaders)->Unit(benchmark::kMillisecond)->UseRealTime();

// One WAV file of the given size in megabytes: the scan reads its headers only.
void BM_ScanOneWavFile(benchmark::State& state)
{
    const auto megabytes = state.range(0);
    // Each size has its own folder, so a scan meets exactly one file.
    const auto folder = benchRoot() / ("one-" + std::to_string(megabytes));
    if (!fs::exists(folder))
    {
        fs::create_directories(folder);
        // A stereo 16-bit frame takes 4 bytes, hence the division: 1 gives 262,144 frames and 100
        // gives 26,214,400.
        writeWav(folder / "big.wav", 2, megabytes * 1024 * 1024 / 4);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(
            scan::scanFolder(folder.string(), {".wav"}, false, -1, scan::FolderScanResultFormat::absolute, never));
    Vesk::Bench::reportPerChannelSample(state, 1);
}
BENCHMARK(BM_ScanOneWavFile)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 64 stereo 24-bit files of 10 s at 48 kHz.
std::vector<fs::path> compressionSources()
{
    // The files are written once, on the first call, and both conversion rows then read the same
    // ones.
    static const std::vector<fs::path> sources = [] {
        std::vector<fs::path> paths;
        fs::create_directories(benchRoot() / "wav-in");
        for (int i = 0; i < 64; ++i)
        {
            paths.push_back(benchRoot() / "wav-in" / ('s' + std::to_string(i) + ".wav"));
            // The index is the seed, so the 64 files differ in content; each has 480,000 × 2 × 3 =
            // 2,880,000 bytes of audio.
            writeWav(paths.back(), 2, 480000, SF_FORMAT_PCM_24, static_cast<unsigned>(i));
        }
        return paths;
    }();
    return sources;
}

void BM_ProcessWav2Flac(benchmark::State& state)
{
    const auto sources = compressionSources();
    // Indexes the source list directly, so it must not exceed 64.
    const auto count = static_cast<std::size_t>(state.range(0));
    // A second argument of 0 stands for one worker per hardware thread; any other value means a
    // single worker.
    const auto workers = state.range(1) == 0 ? std::thread::hardware_concurrency() : 1u;
    std::vector<Vesk::Application::ConversionJob> jobs;
    for (std::size_t i = 0; i < count; ++i)
        jobs.emplace_back(sources[i], benchRoot() / "flac-ours" / (sources[i].stem().string() + ".flac"));
    for (auto _ : state)
        Vesk::Application::detail::processWav2Flac(never, jobs, workers);
    Vesk::Bench::reportPerChannelSample(state, 1);
}
// The fixed iteration count becomes part of the row's name, as in "/64/0/iterations:2/real_time";
// changing it here means changing the comparison too.
BENCHMARK(BM_ProcessWav2Flac)->Args({64, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FlacCommand(benchmark::State& state)
{
    // Called only so that the files exist; the shell command finds them by name.
    compressionSources();
    const auto out = benchRoot() / "flac-theirs";
    fs::create_directories(out);
    const std::string parallel = state.range(0) == 64 ? std::to_string(std::thread::hardware_concurrency()) : "1";
    const std::string files = state.range(0) == 64 ? "s*.wav" : "s0.wav";
    // Changing into the folder first makes ls print bare names, so {} can serve in the output path
    // too: s0.wav becomes s0.wav.flac. The -f lets the second iteration overwrite the first one's
    // output.
    for (auto _ : state)
        shell("cd '" + (benchRoot() / "wav-in").string() + "' && ls " + files + " | xargs -P " + parallel +
              " -I{} flac -8 --verify --silent -f -o '" + out.string() + "/{}.flac' {}");
    Vesk::Bench::reportPerChannelSample(state, 1);
}
BENCHMARK(BM_FlacCommand)->Arg(64)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

const std::string twentyKilobytes(20 * 1024, 'x');

void BM_WriteMultipleFiles(benchmark::State& state)
{
    const auto folder = benchRoot() / ("transaction-" + std::to_string(state.range(0)));
    fs::create_directories(folder);
    Vesk::IOAbstraction::Filesystem::Algorithms::FileList files;
    // The list is built once, outside the timing. From the second iteration on the targets exist,
    // so the row mostly measures replacing files.
    for (int i = 0; i < state.range(0); ++i)
        files.emplace_back(folder / ('f' + std::to_string(i) + ".json"),
                           [](std::ostream& out, const fs::path&) { out << twentyKilobytes; });
    for (auto _ : state)
        benchmark::DoNotOptimize(Vesk::IOAbstraction::Filesystem::Algorithms::writeMultipleFiles(files));
    Vesk::Bench::reportPerChannelSample(state, 1);
}
BENCHMARK(BM_WriteMultipleFiles)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainDurableReplace(benchmark::State& state)
{
    const auto folder = benchRoot() / ("plain-" + std::to_string(state.range(0)));
    fs::create_directories(folder);
    for (auto _ : state)
    {
        for (int i = 0; i < state.range(0); ++i)
        {
            const auto target = folder / ('f' + std::to_string(i) + ".json");
            // The temporary file lies beside its target because rename replaces a file atomically
            // only within one filesystem.
            const auto temporary = folder / ('f' + std::to_string(i) + ".tmp");
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The data is synced before the rename, so that after a crash the target name does not
            // point at content that never reached the disk.
            benchmark::DoNotOptimize(::write(fd, twentyKilobytes.data(), twentyKilobytes.size()));
            ::fsync(fd);
            ::close(fd);
            ::rename(temporary.c_str(), target.c_str());
        }
        // Syncing the folder makes the renames themselves durable. Once per batch is enough, so
        // 100 files cost 101 fsync calls.
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(dir);
        ::close(dir);
    }
    Vesk::Bench::reportPerChannelSample(state, 1);
}
BENCHMARK(BM_PlainDurableReplace)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Row names must match the registered ones exactly, arguments and suffixes included. The number is
// the highest ratio of first to second row that meets the goal: 1.5 allows 15 ms against 10 ms.
const Vesk::Bench::Comparison scanVsNftw{"BM_ScanFolder/real_time", "BM_NftwSortedNames/real_time", 1.5};
const Vesk::Bench::Comparison scanVsFind{"BM_ScanFolder/real_time", "BM_FindCommand/real_time", 1.0};
const Vesk::Bench::Comparison wavScanVsNftw{"BM_ScanFolderWav/real_time", "BM_NftwReadingHeaders/real_time", 2.0};
// Both rows are the scan itself: a file 100 times as large may take at most 1.2 times as long.
const Vesk::Bench::Comparison bigFileVsSmall{"BM_ScanOneWavFile/100/real_time", "BM_ScanOneWavFile/1/real_time", 1.2};
const Vesk::Bench::Comparison compressAll{"BM_ProcessWav2Flac/64/0/iterations:2/real_time",
                                          "BM_FlacCommand/64/iterations:2/real_time", 1.0};
const Vesk::Bench::Comparison compressOne{"BM_ProcessWav2Flac/1/1/iterations:2/real_time",
                                          "BM_FlacCommand/1/iterations:2/real_time", 1.0};
const Vesk::Bench::Comparison write1{"BM_WriteMultipleFiles/1/real_time", "BM_PlainDurableReplace/1/real_time", 1.2};
const Vesk::Bench::Comparison write10{"BM_WriteMultipleFiles/10/real_time", "BM_PlainDurableReplace/10/real_time", 1.2};
const Vesk::Bench::Comparison write100{"BM_WriteMultipleFiles/100/real_time", "BM_PlainDurableReplace/100/real_time",
                                       1.2};
} // namespace

int main(int argc, char** argv) { return Vesk::Bench::runBenchmarks(argc, argv); }
