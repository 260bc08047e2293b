// The convolution inside a real engine core: MIDI input -> signal generator
// -> convolution -> audio output, its response chosen by the UI's property
// message from a user root that the core's resolver serves.

#include "EngineChain.h"

#include "Engine/Modules/Convolution/ConvolutionModule.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "Uri/Uri.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

using Testing::Chain;
using Testing::effectId;
using Testing::toneId;

/// A stereo 48 kHz float WAV: left a unit impulse, right 0.5 at frame 48.
void writeResponse(std::filesystem::path const& path)
{
    // SF_INFO is both input and output here: sf_open reads the rate, the channel count and the
    // format from it when writing, so all three must be set before the call.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // Samples are interleaved: frame n has its left value at 2n and its right value at 2n + 1. The
    // right tap at frame 48 is therefore index 97, which is 1 ms after the left one at 48 kHz.
    std::vector<float> frames(2 * 64, 0.0f);
    frames[0] = 1.0f;
    frames[2 * 48 + 1] = 0.5f;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion returns from this helper only, so the test that called it still runs on
    // and fails later for want of the file.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, frames.data(), 64);
    ASSERT_EQ(sf_close(file), 0);
}

std::string direct(std::string const& uri)
{
    // The URI is pasted in unescaped, so it must hold no quote or backslash, or the message stops
    // being valid JSON.
    return R"({"version":1,"responses":{"mode":"direct","responseUri":")" + uri + R"("}})";
}

// Counts the load errors and checks that each names just this URI. Records of another type are
// skipped, so a caller that wants no other errors must also check the size of the list.
std::size_t loadErrors(Chain const& chain, std::string const& uri)
{
    std::size_t count = 0;
    for (auto const& record : chain.errors->records) {
        if (auto const* e = record.getIf<PropertyError<SamplesLoadError>>()) {
            EXPECT_EQ(e->error.samplePaths, std::vector<boost::filesystem::path>{uri});
            ++count;
        }
    }
    return count;
}

TEST(EngineChainConvolution, TheSelectedResponseShapesTheToneAndAFailedOneIsReported)
{
    Morvel::Testing::TemporaryDirectory top;
    auto const user = top / "user";
    auto const factory = top / "factory";
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(factory);
    // The same response lies inside the user root and beside it. The second file really exists, so
    // a failure to load it comes from the refusal to leave the root, not from a missing file.
    writeResponse(user / "ir.wav");
    writeResponse(top / "outside.wav");

    // The resolver holds both roots by reference, so they are declared before the chain and
    // outlive it.
    Chain chain(Testing::blockSize, [&](std::string_view uri) {
        return Uri::resolveResourceUri(uri, user.string(), factory.string(), {});
    });
    chain.build(ConvolutionModule::kindId);
    // Moves "IG1" off 0 so that its return to 0 when a response is selected shows up as a change.
    chain.set(effectId, "IG1", -10.0f);
    chain.core.onParameterMessage(std::string(toneId), "OnOff", true);
    chain.set(toneId, "Volume", -6.0f);
    chain.render(4);
    chain.core.onTimer();
    // Drops the reports of the set-up, so the count below covers only what the selection causes.
    chain.changes->records.clear();

    chain.core.onPropertyMessage(std::string(effectId), "Responses", PropertyValue{JSONString{direct("user://ir.wav")}});
    EXPECT_TRUE(chain.errors->records.empty());
    chain.render(2); // the new processor takes over
    chain.core.onTimer();
    chain.set(effectId, "MIX1", 100.0f);
    chain.render(20);
    chain.core.onTimer();

    std::vector<float> reported;
    for (auto const& record : chain.changes->records) {
        if (auto const* changed = record.getIf<ParameterChanged<NormalisedValue>>()) {
            if (changed->instanceId == effectId && changed->parameterId == "IG1") {
                auto const* module = chain.core.getModuleInstance(effectId);
                // Changes carry normalised values, which the parameter's own scaler turns back.
                // The cast is unchecked and relies on "IG1" being the module's first parameter.
                auto const& level = static_cast<FloatParameter const&>(*module->getParameters()[0]);
                reported.push_back(level.scaler.denormalise(changed->value).value);
            }
        }
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NEAR(reported[0], 0.0f, 1e-4f);

    auto const left = chain.last(2048, 0);
    auto const right = chain.last(2048, 1);
    double peak = 0.0;
    // Starts at 48 so that i - 48 stays in range: right[100], for instance, must be half of
    // left[52]. The peak is taken as well, since two silent channels would also satisfy the
    // relation.
    for (std::size_t i = 48; i < left.size(); ++i) {
        EXPECT_NEAR(right[i], 0.5f * left[i - 48], 1e-6f) << i;
        peak = std::max(peak, double(std::fabs(left[i])));
    }
    EXPECT_GT(peak, 0.1);

    // A file that does not exist, then one outside the root: no response, so
    // at "Mix" 100 % nothing passes, and each selection is reported once.
    for (std::string const uri : {"user://missing.wav", "user://x/../../outside.wav"}) {
        chain.errors->records.clear();
        chain.core.onPropertyMessage(std::string(effectId), "Responses", PropertyValue{JSONString{direct(uri)}});
        EXPECT_EQ(chain.errors->records.size(), 1u) << uri;
        // Together with the size check this proves that the one record is a load error and that it
        // carries the URI as it was sent.
        EXPECT_EQ(loadErrors(chain, uri), 1u) << uri;
        chain.render(8);
        auto const silentLeft = chain.last(1024, 0);
        auto const silentRight = chain.last(1024, 1);
        EXPECT_TRUE(std::all_of(silentLeft.begin(), silentLeft.end(), [](float v) { return v == 0.0f; })) << uri;
        EXPECT_TRUE(std::all_of(silentRight.begin(), silentRight.end(), [](float v) { return v == 0.0f; })) << uri;
    }
}

} // namespace
} // namespace Vesk::Engine
