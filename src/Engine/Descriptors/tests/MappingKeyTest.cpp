/*
 * Checks that mapping keys are ordered by instance ID, then by item ID, with bytes compared as
 * unsigned values, and that typed keys sort the same way in a std::map.
 */
#include "Engine/MappingKey.h"

#include <gtest/gtest.h>

#include <map>

using namespace Vesk::Engine;

TEST(MappingKey, OrdersByInstanceThenItemBytewise)
{
    struct Case {
        MappingKey lower;
        MappingKey higher;
    };
    // The second pair shows that the IDs are not compared as joined text: az would come after aba.
    Case const cases[] = {
        {{"a", "b"}, {"a", "c"}},
        {{"a", "z"}, {"ab", "a"}},
        {{"", "z"}, {"a", ""}},
        {{"Z", "x"}, {"a", "x"}},          // upper case before lower case
        {{"a", "z"}, {"a", "\x80"}},       // bytes >= 0x80 after ASCII
        {{"\x7f", "a"}, {"\xc3\xa9", "a"}}, // UTF-8 after ASCII
        {{"a", "ab"}, {"a", "b"}},
    };
    for (auto const& c : cases) {
        EXPECT_LT(c.lower, c.higher) << c.lower.instanceId << "/" << c.lower.itemId;
        EXPECT_FALSE(c.higher < c.lower);
        EXPECT_NE(c.lower, c.higher);
    }
    MappingKey const k("x", "y");
    EXPECT_FALSE(k < MappingKey("x", "y"));
    EXPECT_FALSE(MappingKey("x", "y") < k);
    EXPECT_EQ(k, MappingKey("x", "y"));
}

TEST(MappingKey, TypedKeysWorkAsMapKeys)
{
    std::map<ParameterMappingKey, int> table;
    table[ParameterMappingKey("b", "1")] = 2;
    table[ParameterMappingKey("a", "2")] = 1;
    // This key starts with byte 0xe2 and must come last; compared as signed char it would come
    // first.
    table[ParameterMappingKey("\xe2\x82\xac", "0")] = 3;
    int expected = 1;
    // The values number the keys in their expected order, whatever the order of insertion.
    for (auto const& [key, value] : table) {
        EXPECT_EQ(value, expected++) << key.instanceId;
    }
}
