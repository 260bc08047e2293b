#pragma once

// Sample files for the sample-management suites, written at test time by
// independent writers: libsndfile for WAV (see the codec tests' support) and
// the flac tool, started with an argument vector.

#include "Codecs/Testing/CodecTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace Vesk::SampleManagement::testing
{
using namespace Vesk::Codecs::testing;

// Runs a program found on PATH with the given arguments, its output
// discarded; returns its exit status (-1 when it could not run).
inline int runProgram(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Encodes a WAV file to FLAC with the flac tool; `keepForeign` carries the
// RIFF chunks over into "riff" APPLICATION blocks.
inline void encodeFlac(const std::filesystem::path& wav, const std::filesystem::path& flac, bool keepForeign = false)
{
    std::vector<std::string> arguments{"flac", "--silent", "--force"};
    if (keepForeign)
        arguments.push_back("--keep-foreign-metadata");
    arguments.insert(arguments.end(), {"-o", flac.string(), wav.string()});
    if (runProgram(arguments) != 0)
        throw std::runtime_error("flac failed for " + wav.string());
}

// A libsndfile WAV of noise; throws when libsndfile refuses.
inline std::filesystem::path wavFile(const std::filesystem::path& path, int subtype, int channels, int frames,
                                     int rate = 48000, const SF_INSTRUMENT* instrument = nullptr, unsigned seed = 1)
{
    std::filesystem::create_directories(path.parent_path());
    if (!writeWithSndfile(path, SF_FORMAT_WAV | subtype, channels, frames, rate, instrument, seed))
        throw std::runtime_error("libsndfile cannot write " + path.string());
    return path;
}

// The same noise as FLAC, made by the flac tool from a WAV beside it.
inline std::filesystem::path flacFile(const std::filesystem::path& path, int subtype, int channels, int frames,
                                      int rate = 48000, const SF_INSTRUMENT* instrument = nullptr, unsigned seed = 1)
{
    auto wav = path;
    wav.replace_extension(".source.wav");
    wavFile(wav, subtype, channels, frames, rate, instrument, seed);
    encodeFlac(wav, path, instrument != nullptr);
    return path;
}

// The loops of the first "smpl" chunk as its bytes store them.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> smplLoopsInBytes(const Bytes& file)
{
    const auto read32 = [&](std::size_t at) {
        return std::uint64_t{file.at(at)} | std::uint64_t{file.at(at + 1)} << 8 |
               std::uint64_t{file.at(at + 2)} << 16 | std::uint64_t{file.at(at + 3)} << 24;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> loops;
    for (std::size_t at = 12; at + 8 <= file.size();)
    {
        const std::string id(file.begin() + static_cast<std::ptrdiff_t>(at),
                             file.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const std::uint64_t size = read32(at + 4);
        if (id == "smpl")
        {
            const std::uint64_t count = read32(at + 8 + 28);
            for (std::uint64_t k = 0; k < count; ++k)
                loops.emplace_back(read32(at + 8 + 36 + 24 * k + 8), read32(at + 8 + 36 + 24 * k + 12));
            return loops;
        }
        at += 8 + size + (size % 2);
    }
    return loops;
}

// libsndfile's raw integers of a file, converted with the loader's factors:
// the independent reference of every conversion.
inline std::vector<float> referenceFrames(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error("libsndfile cannot read " + path.string());
    const auto samples = static_cast<std::size_t>(info.frames * info.channels);
    std::vector<float> out(samples);
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const bool isFlac = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    if (!isFlac && (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE))
    {
        std::vector<double> values(samples);
        sf_readf_double(file, values.data(), info.frames);
        for (std::size_t k = 0; k < samples; ++k)
            out[k] = static_cast<float>(values[k]);
    }
    else
    {
        std::vector<int> values(samples);
        sf_readf_int(file, values.data(), info.frames);
        for (std::size_t k = 0; k < samples; ++k)
        {
            const int v = values[k];
            if (isFlac)
                out[k] = static_cast<float>(v) * 0x1p-31f;
            else if (subtype == SF_FORMAT_PCM_U8)
                out[k] = static_cast<float>(v >> 24) * 0.007874016f;
            else if (subtype == SF_FORMAT_PCM_16)
                out[k] = static_cast<float>(v >> 16) / 32767.0f;
            else if (subtype == SF_FORMAT_PCM_24)
                out[k] = static_cast<float>(v >> 8) * 0x1p-23f;
            else
                out[k] = static_cast<float>(v) * 0x1p-31f;
        }
    }
    sf_close(file);
    return out;
}
} // namespace Vesk::SampleManagement::testing
