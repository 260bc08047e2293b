#include "Engine/ModuleCategory.h"

#include <gtest/gtest.h>

using namespace Vesk::Engine;

TEST(ModuleCategory, WiringTruthTable)
{
    // Rows: source 0..7, columns: drain 0..7 (7 stands for every unknown value).
    char const* const legal[] = {
        "01001000", // instrument
        "01001000", // audio effect
        "10100010", // MIDI effect
        "01001000", // audio-only I/O
        "00000000", // audio output
        "10100010", // MIDI input
        "00000000", // event-only I/O
        "00000000", // unknown
    };
    for (unsigned s = 0; s < 8; ++s) {
        for (unsigned d = 0; d < 8; ++d) {
            bool const expected = legal[s][d] == '1';
            EXPECT_EQ(ModuleAccess::modulesAreCompatible(static_cast<ModuleCategory>(s), static_cast<ModuleCategory>(d)),
                      expected)
                << "source " << s << " drain " << d;
        }
    }
    EXPECT_FALSE(ModuleAccess::hasAudioOutput(static_cast<ModuleCategory>(200)));
    EXPECT_FALSE(ModuleAccess::acceptsEventInput(static_cast<ModuleCategory>(7)));
}
