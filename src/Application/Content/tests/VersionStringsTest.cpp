/*
 * Checks that parseVersionString finds the leftmost three digit runs joined by single full stops,
 * and that serializeVersion joins three texts again. Hand-picked cases come first, then a
 * comparison with a regular expression search over random texts.
 */
#include "Application/VersionStrings.h"

#include <random>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

namespace
{
using Vesk::Utility::parseVersionString;
using Vesk::Utility::serializeVersion;
using Vesk::Utility::VersionTriple;

TEST(VersionStrings, TheLeftmostThreeDigitRunsAreTakenWhole)
{
    struct Case
    {
        const char* text;
        VersionTriple expected;
    };
    // The parts stay text, so leading zeros and numbers too large for 64 bits survive. In
    // "1..2.3.4" the first 1 is followed by an empty run, so the match starts at 2.
    for (const Case& c : {Case{"3.2.7.1044", {"3", "2", "7"}}, Case{"build 2.10.3-beta", {"2", "10", "3"}},
                          Case{"release 007.1.2", {"007", "1", "2"}}, Case{"1.2.3.4.5", {"1", "2", "3"}},
                          Case{"1..2.3.4", {"2", "3", "4"}}, Case{"12.34.56", {"12", "34", "56"}},
                          Case{"v99999999999999999999.0.1", {"99999999999999999999", "0", "1"}}})
        EXPECT_EQ(parseVersionString(c.text), c.expected) << c.text;
}

TEST(VersionStrings, TextsWithoutThreeRunsAreRefused)
{
    for (const char* text : {"1.2", "", "1.2.x", "1. 2.3", "a.b.c", "\xD9\xA1.\xD9\xA2.\xD9\xA3"})
    {
        try
        {
            parseVersionString(text);
            ADD_FAILURE() << "accepted " << text;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "invalid version string!") << text;
        }
    }
}

// The leftmost ECMAScript search of ([0-9]+)\.([0-9]+)\.([0-9]+), made by a regular
// expression engine, over random texts of digits, dots and a few other bytes.
TEST(VersionStrings, AgreesWithARegularExpressionSearch)
{
    const boost::regex pattern("([0-9]+)\\.([0-9]+)\\.([0-9]+)", boost::regex::ECMAScript);
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(11);
    // Four of the 17 characters are full stops, which makes matching texts more frequent than a
    // single one would.
    const std::string alphabet = "0123456789....a -";
    for (int round = 0; round < 5000; ++round)
    {
        // Lengths run from 0 to 15, so the empty text can occur too.
        std::string text(random() % 16, ' ');
        for (auto& c : text)
            c = alphabet[random() % alphabet.size()];
        boost::smatch match;
        if (boost::regex_search(text, match, pattern))
            EXPECT_EQ(parseVersionString(text), VersionTriple(match[1].str(), match[2].str(), match[3].str())) << text;
        else
            EXPECT_THROW(parseVersionString(text), std::invalid_argument) << text;
    }
}

TEST(VersionStrings, SerializingJoinsTheTextsUnchanged)
{
    EXPECT_EQ(serializeVersion(parseVersionString("3.2.7.1044")), "3.2.7");
    // The parts are not checked: an empty one simply leaves two full stops side by side.
    EXPECT_EQ(serializeVersion({"a", "", "c"}), "a..c");
    EXPECT_EQ(serializeVersion({"007", "1", "2"}), "007.1.2");
}
} // namespace
