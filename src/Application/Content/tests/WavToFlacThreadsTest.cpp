/*
 * Converts fifty generated WAV files with eight workers and checks that every destination holds
 * data and that the cancellation predicate was asked once per job.
 */
#include "Application/WavToFlac.h"

#include "Codecs/Testing/CodecTestSupport.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <atomic>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace
{
namespace fs = boost::filesystem;
using namespace Vesk::Codecs::testing;

// Eight workers over fifty short files, with a cancellation predicate that is
// asked from every worker.
TEST(WavToFlacThreads, EightWorkersConvertEveryFile)
{
    Morvel::Testing::TemporaryDirectory scratch;
    const fs::path root(scratch.path().string());
    std::vector<Vesk::Application::ConversionJob> jobs;
    for (int i = 0; i < 50; ++i)
    {
        const auto source = root / "in" / ("s" + std::to_string(i) + ".wav");
        fs::create_directories(source.parent_path());
        ASSERT_TRUE(writeWithSndfile(source.string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1 + i % 2, 500 + i, 48000,
                                     nullptr, static_cast<unsigned>(i)));
        // Ten jobs share each of five folders, none of which exists beforehand, so workers can
        // need the same new folder at once. Job 7, for example, goes to out/2/s7.flac.
        jobs.emplace_back(source, root / "out" / std::to_string(i % 5) / ("s" + std::to_string(i) + ".flac"));
    }
    // A plain int suffices only while processWav2Flac serialises its calls of the predicate;
    // unserialised calls would be a data race.
    int asked = 0; // only ever touched under the job lock
    Vesk::Application::detail::processWav2Flac(
        [&] {
            ++asked;
            return false;
        },
        jobs, 8);
    EXPECT_EQ(asked, 50);
    for (const auto& job : jobs)
        EXPECT_GT(fs::file_size(job.second), 0u) << job.second;
}
} // namespace
