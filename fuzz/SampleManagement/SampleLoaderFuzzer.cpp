// The sample file loader over arbitrary files. The first byte names the file
// ".wav" (even) or ".flac" (odd); the next twelve choose three regions (16-bit
// start and length each); the rest is the file. A file that scans Ok is read
// through a decoder handle, with its stream closed between reads, and through
// the one-shot load.

#include "SampleManagement/SampleLoader.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
namespace SM = Vesk::SampleManagement;

constexpr std::size_t headerBytes = 13;
constexpr std::uint32_t maxChannels = 32;

const std::filesystem::path& folder()
{
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / ("sample_loader_fuzzer." + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return path;
}

std::uint64_t read16(const std::uint8_t* at) { return std::uint64_t{at[0]} | std::uint64_t{at[1]} << 8; }

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < headerBytes)
        return 0;
    const std::filesystem::path file = folder() / (data[0] % 2 == 0 ? "input.wav" : "input.flac");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + headerBytes), static_cast<std::streamsize>(size - headerBytes));
    }
    const SM::SampleFileLoader loader;
    const SM::SampleLocation location = SM::SampleLocation::fromFilePath(file.string());
    const SM::ScanResult scan = loader.scanLocation(location);
    check(scan.status == SM::ScanResult::ResultStatus::Ok ? scan.metadata && scan.lastWriteTime
                                                          : !scan.metadata && !scan.lastWriteTime);
    if (scan.status != SM::ScanResult::ResultStatus::Ok || scan.metadata->channels == 0 ||
        scan.metadata->channels > maxChannels)
        return 0;
    const std::uint64_t channels = scan.metadata->channels;
    const std::uint64_t frames = scan.metadata->frames;

    SM::DecoderHandle handle;
    try
    {
        handle = loader.openLocation(location);
    }
    catch (const std::exception&)
    {
        return 0;
    }
    for (int k = 0; k < 3; ++k)
    {
        const std::uint64_t start = read16(data + 1 + 4 * k) % (frames + 16);
        const std::uint64_t length = read16(data + 3 + 4 * k) % 4096 + 1;
        std::vector<float> samples(length * channels, 7.0f);
        const Vesk::Audio::InterleavedBufferView<float> view{Vesk::Audio::DynamicChannelsTag{channels}, length,
                                                             samples.data()};
        try
        {
            const std::uint64_t got = handle.read(view, start);
            check(got <= length && (start > frames || got <= frames - start));
            // Past the file's end the view stays untouched.
            const std::uint64_t wanted = start >= frames ? 0 : std::min(length, frames - start);
            if (start <= frames)
                for (std::uint64_t i = wanted * channels; i < samples.size(); ++i)
                    check(samples[i] == 7.0f);
        }
        catch (const std::runtime_error&)
        {
            // A sample format outside the conversion table.
        }
        handle.closeStream();
        try
        {
            const std::uint64_t got = loader.loadPartFromLocation(location, view, start);
            check(got <= length);
        }
        catch (const std::exception&)
        {
        }
    }
    return 0;
}
