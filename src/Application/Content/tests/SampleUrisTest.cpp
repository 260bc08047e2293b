#include "Application/SampleUris.h"

#include <gtest/gtest.h>

namespace
{
using Vesk::Application::remapWavSampleUriToUserFlac;

TEST(SampleUriRemapping, WorkedTableAndEdgeCases)
{
    struct Case
    {
        const char* user;
        const char* uri;
        // An empty id leaves its folder out of the result instead of producing a double slash.
        const char* instrument;
        const char* expected; // nullptr: refused
    };
    // In the first row the source user u-alice becomes the folder from-user-u-alice, the path
    // Drums/Kick%2001 is kept with its escape, and .WAV turns into .flac. In the second row only
    // the last name survives from the factory path, with compressed- put before it. Scheme and
    // factory host are matched by exact case, unlike the extension.
    const Case cases[] = {
        {"u-bob", "user://u-alice/Drums/Kick%2001.WAV", "inst-7",
         "user://u-bob/compressed-samples/inst-7/from-user-u-alice/Drums/Kick%2001.flac"},
        {"u-bob", "factory://cs/Keys/Soft%20Piano%20C4.wav", "inst-7",
         "user://u-bob/compressed-samples/inst-7/from-factory/compressed-Soft%20Piano%20C4.flac"},
        {"u-bob", "user://u-alice/Drums/Kick.wav", "", "user://u-bob/compressed-samples/from-user-u-alice/Drums/Kick.flac"},
        {"bob smith", "user://u-alice/Drums/Kick.wav", "inst-7",
         "user://bob%20smith/compressed-samples/inst-7/from-user-u-alice/Drums/Kick.flac"},
        {"u-bob", "user://u-alice/Drums/Kick.flac", "inst-7", "user://u-alice/Drums/Kick.flac"},
        {"u-bob", "user://u-alice", "inst-7", "user://u-alice"},
        {"u-bob", "factory://cs/Keys/Pad.aif", "inst-7", "factory://cs/Keys/Pad.aif"},
        {"u-bob", "factory://db/Keys/Pad.wav", "inst-7", nullptr},
        {"u-bob", "user:/Drums/Kick.wav", "inst-7", nullptr},
        {"u-bob", "default://x/Kick.wav", "inst-7", nullptr},
        // Any case of "wav"; the new extension is always lower case.
        {"u-bob", "user://u-alice/a.wAv", "i", "user://u-bob/compressed-samples/i/from-user-u-alice/a.flac"},
        {"u-bob", "factory://cs/a/B.WAV", "i", "user://u-bob/compressed-samples/i/from-factory/compressed-B.flac"},
        // The last full stop in a folder name: not a WAV file.
        {"u-bob", "user://a/x.wav/take1", "i", "user://a/x.wav/take1"},
        // Ids are encoded; the source's user id and path are copied as encoded.
        {"u-bob", "user://u%20al/D%C3%A9/k.wav", "my inst",
         "user://u-bob/compressed-samples/my%20inst/from-user-u%20al/D%C3%A9/k.flac"},
        // The factory folders are dropped; a query or fragment is dropped.
        {"u-bob", "factory://cs/a/b/c.wav?x=1#frag", "i", "user://u-bob/compressed-samples/i/from-factory/compressed-c.flac"},
        {"u-bob", "user://u/k.wav#f", "i", "user://u-bob/compressed-samples/i/from-user-u/k.flac"},
        {"u-bob", "user://u-alice/.wav", "i", "user://u-bob/compressed-samples/i/from-user-u-alice/.flac"},
        {"u-bob", "FACTORY://cs/a.wav", "i", nullptr},
        {"u-bob", "factory://CS/a.wav", "i", nullptr},
        {"u-bob", "not a uri", "i", nullptr},
        {"u-bob", "", "i", nullptr},
    };
    for (const Case& c : cases)
    {
        if (c.expected)
        {
            EXPECT_EQ(remapWavSampleUriToUserFlac(c.user, c.uri, c.instrument), c.expected) << c.uri;
            continue;
        }
        try
        {
            remapWavSampleUriToUserFlac(c.user, c.uri, c.instrument);
            // Reached only when the call returned. The failure is not fatal, so the later rows
            // still run.
            ADD_FAILURE() << "accepted " << c.uri;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "unknown uri format") << c.uri;
        }
    }
}
} // namespace
