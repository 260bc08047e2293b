/*
 * Publishes five workgroups and checks that the current one follows each call while earlier slots
 * keep their values.
 */
#include "Engine/WorkgroupPublication.h"

#include <gtest/gtest.h>

namespace Vesk::Engine {
namespace {

TEST(WorkgroupPublication, CurrentSlotFollowsTheCounter)
{
    WorkgroupPublication<int> publication;
    EXPECT_FALSE(publication.current()) << "nothing before the host reported a workgroup";
    for (int w = 1; w <= 5; ++w) {
        publication.publish(w);
        EXPECT_EQ(publication.current(), w);
    }
    EXPECT_EQ(publication.publications(), 5u);
    // The slots fit the count modulo four: 5 lands in slot 1, 4 in slot 0.
    EXPECT_EQ(publication.slot(1), 5);
    EXPECT_EQ(publication.slot(0), 4);
    EXPECT_EQ(publication.slot(2), 2) << "older slots keep their workgroups";
}

} // namespace
} // namespace Vesk::Engine
