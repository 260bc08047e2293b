/*
 * Runs processWav2Flac on small WAV files in a temporary folder and checks the results with
 * independent readers. The fixture writes its sources under in/, and the tests name destinations
 * elsewhere below the same root. Good conversions are checked by the flac and metaflac command
 * line tools, by libsndfile on the decoded WAV, and by the project's own FLAC decoder. The
 * remaining tests cover cancellation, failing sources and colliding destinations, judged by the
 * error text and by which files exist afterwards. The flac and metaflac programs must be reachable
 * from the shell.
 */
#include "Application/WavToFlac.h"

#include "Codecs/Testing/CodecTestSupport.h"
#include "Codecs/FlacDecoder.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace
{
namespace fs = boost::filesystem;
using namespace Vesk::Codecs::testing;
using Vesk::Application::ConversionJob;
using Vesk::Application::detail::processWav2Flac;

const std::function<bool()> never = [] { return false; };

std::string shellQuoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Only std::runtime_error becomes text; another exception type passes through and fails the test.
// A call that succeeds gives a marker that reads clearly in a failed comparison.
std::string failure(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "<no error>";
}

// The interleaved 32-bit samples libsndfile reads from a file.
std::vector<int> samples(const fs::path& p)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(p.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    // sf_readf_int counts frames, not single values, so a stereo file of 3000 frames needs room
    // for 6000 ints.
    std::vector<int> values(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_int(file, values.data(), info.frames);
    sf_close(file);
    return values;
}

class WavToFlac : public ::testing::Test
{
protected:
    fs::path wav(const std::string& name, int channels = 2, int frames = 3000, int subtype = SF_FORMAT_PCM_24)
    {
        const auto loops = twoLoopInstrument();
        const fs::path p = root / "in" / name;
        fs::create_directories(p.parent_path());
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not
        // compile in a function that returns a path.
        EXPECT_TRUE(writeWithSndfile(p.string(), SF_FORMAT_WAV | subtype, channels, frames, 48000, &loops,
                                     static_cast<unsigned>(name.size())));
        return p;
    }

    // Must stay above root: members are initialised in declaration order, and root takes its path
    // from here.
    Morvel::Testing::TemporaryDirectory scratch;
    fs::path root{scratch.path().string()};
};

TEST_F(WavToFlac, ConvertedFilesAreExactAndKeepTheirSamplerChunk)
{
    // The 24-bit stereo job goes into folders that do not exist yet; the 16-bit mono job goes over
    // an existing file.
    std::vector<ConversionJob> jobs{{wav("stereo.wav"), root / "out/deep/er/stereo.flac"},
                                    {wav("mono16.wav", 1, 5000, SF_FORMAT_PCM_16), root / "out/mono16.flac"}};
    fs::create_directories(root / "out");
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the conversion starts.
    std::ofstream((root / "out/mono16.flac").string()) << "an older file that is overwritten";
    processWav2Flac(never, jobs, 2);
    for (const auto& [source, destination] : jobs)
    {
        EXPECT_EQ(run("flac --silent -t " + shellQuoted(destination)), 0) << destination;
        const auto decoded = root / (destination.stem().string() + "-decoded.wav");
        // ASSERT, because the comparison below needs the decoded file.
        ASSERT_EQ(run("flac --silent -d -o " + shellQuoted(decoded) + " " + shellQuoted(destination)), 0);
        EXPECT_EQ(samples(decoded), samples(source)) << destination;
        EXPECT_NE(output("metaflac --list --block-type=APPLICATION " + shellQuoted(destination)).find("application ID: 72696666"),
                  std::string::npos)
            << destination;

        auto flac = Vesk::Codecs::openFlacFileDecoder(destination, Vesk::Codecs::FlacDecoder::OpenWithMetadata);
        EXPECT_EQ(flac.numberOfLoops(), 2u);
        std::vector<std::int32_t> ours(flac.frames() * flac.channels());
        ASSERT_EQ(flac.decode(ours.data(), flac.frames()), flac.frames());
        // Both give the samples shifted to the full 32-bit range.
        EXPECT_EQ(std::vector<int>(ours.begin(), ours.end()), samples(source));
    }
}

TEST_F(WavToFlac, EdgeCases)
{
    // Nothing to do, or cancelled from the start: nothing is touched.
    EXPECT_NO_THROW(processWav2Flac(never, {}, 4));
    const auto source = wav("a.wav");
    EXPECT_NO_THROW(processWav2Flac([] { return true; }, {{source, root / "never/a.flac"}}, 4));
    EXPECT_FALSE(fs::exists(root / "never"));

    // A missing source, exactly; its destination folder is not made.
    EXPECT_EQ(failure([&] { processWav2Flac(never, {{root / "in/missing.wav", root / "made/missing.flac"}}, 4); }),
              "error processing '" + (root / "in/missing.wav").string() + "' => '" +
                  (root / "made/missing.flac").string() + "' : Input file bad!\n");
    EXPECT_FALSE(fs::exists(root / "made"));

    // Not a WAV the converter takes: the transcoder's own message.
    std::ofstream((root / "in/text.wav").string()) << "hello";
    EXPECT_NE(failure([&] { processWav2Flac(never, {{root / "in/text.wav", root / "out/text.flac"}}, 1); })
                  .find("error processing '" + (root / "in/text.wav").string() + "' => '"),
              std::string::npos);

    // With one worker the last job goes first; the failing second job ends the
    // worker and the first stays undone.
    const std::vector<ConversionJob> three{{wav("first.wav"), root / "one/first.flac"},
                                           {root / "in/absent.wav", root / "one/absent.flac"},
                                           {wav("third.wav"), root / "one/third.flac"}};
    const auto message = failure([&] { processWav2Flac(never, three, 1); });
    // Each failed job adds one line to the message, so a single newline means that only the absent
    // source was reported.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find("absent.wav"), std::string::npos) << message;
    // Together these two show the order: the last job was finished before the failure, and the
    // first was not reached after it.
    EXPECT_TRUE(fs::exists(root / "one/third.flac"));
    EXPECT_FALSE(fs::exists(root / "one/first.flac"));
}

TEST_F(WavToFlac, DestinationsThatNameOneFileAreRefusedBeforeAnythingIsTouched)
{
    const auto a = wav("a.wav"), b = wav("b.wav");
    fs::create_directories(root / "out");
    fs::create_symlink(root / "out", root / "linked");
    // The same file spelled three ways: identically, with a dot component, and through a symbolic
    // link to the folder.
    for (const auto& second : {root / "out/same.flac", root / "out/./same.flac", root / "linked/same.flac"})
    {
        // The message carries the second destination as the caller spelled it, not its resolved
        // form.
        EXPECT_EQ(failure([&] { processWav2Flac(never, {{a, root / "out/same.flac"}, {b, second}}, 4); }),
                  "two samples would be compressed into one file: " + second.string());
        EXPECT_FALSE(fs::exists(root / "out/same.flac"));
    }
}
} // namespace
