/*
 * Checks Workgroup and its tokens around a wrapped fake: equality, joining and leaving, emptied
 * workgroups and tokens of the wrong kind. The wrapped value shares its FakeState with the test's
 * own fake, so the joining tests can read the member and join counts from outside the wrapper. A
 * token starts out unjoined from makeToken() and gives up its membership on reset, on destruction
 * or in a join through an empty workgroup.
 */
#include "Concurrency/Workgroup.h"

#include "FakeWorkgroup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Vesk::concurrency::Workgroup;
using Vesk::concurrency::WorkgroupToken;
using namespace Vesk::concurrency::testing;

namespace {

Workgroup wrap(FakeWorkgroup const& os) { return Workgroup::wrap<FakeWorkgroup, FakeToken>(os); }

TEST(Workgroup, EqualityFollowsTheWrappedWorkgroup) {
    FakeWorkgroup const a, b;
    FakeWorkgroup emptyFake = a;
    // Drops only this copy's pointer to the state, so a itself stays valid.
    emptyFake.reset();
    Workgroup const wa = wrap(a), wb = wrap(b), none, alsoNone;
    Workgroup const copyOfA = wa;

    struct Case {
        char const* name;
        Workgroup const &x, &y;
        bool equal;
    };
    // The last case has two empty workgroups that still differ, because one of them wraps the
    // fake's type.
    for (auto const& [name, x, y, equal] : {
             Case{"same workgroup, other value", wa, wrap(a), true},
             Case{"copy", wa, copyOfA, true},
             Case{"different workgroups", wa, wb, false},
             Case{"both empty", none, alsoNone, true},
             Case{"empty and valid", none, wa, false},
             Case{"different wrapped types", none, wrap(emptyFake), false},
         }) {
        EXPECT_EQ(x == y, equal) << name;
        EXPECT_EQ(x != y, !equal) << name;
        // The order of the operands must not matter, even when the wrapped types differ.
        EXPECT_EQ(y == x, equal) << name;
    }
}

TEST(Workgroup, JoinsAndLeavesWithTheToken) {
    FakeWorkgroup os;
    os.maxThreads = 3;
    Workgroup const group = wrap(os);
    EXPECT_TRUE(group);
    EXPECT_EQ(group.getMaxParallelThreadCount(), 3);
    {
        WorkgroupToken token = group.makeToken();
        EXPECT_FALSE(token);
        group.join(token);
        EXPECT_TRUE(token);
        EXPECT_EQ(os.state->members, 1);

        WorkgroupToken moved = std::move(token);
        EXPECT_TRUE(moved);
        // The moved-from token is read on purpose: were it still joined, its destructor would
        // count the same member down again.
        EXPECT_FALSE(token);
        EXPECT_EQ(os.state->members, 1) << "moving keeps the one membership";

        WorkgroupToken second = Workgroup(group).makeToken(); // a copy joins the same workgroup
        // This temporary copy is gone after the line, yet the membership lasts, since the token
        // holds its own share of the state.
        Workgroup(group).join(second);
        EXPECT_EQ(os.state->members, 2);
        second.reset();
        EXPECT_FALSE(second);
        EXPECT_EQ(os.state->members, 1);
    }
    EXPECT_EQ(os.state->members, 0) << "destroying the token left the workgroup";
    // One join for each of the two tokens; the move added none.
    EXPECT_EQ(os.state->joins, 2);
}

TEST(Workgroup, EmptyWorkgroupResetsTheTokenInsteadOfJoining) {
    FakeWorkgroup os;
    Workgroup group = wrap(os);
    WorkgroupToken token = group.makeToken();
    group.join(token);
    ASSERT_EQ(os.state->members, 1);

    // Empties the wrapper only: the token is still a member until the join below resets it.
    group.reset();
    EXPECT_FALSE(group);
    EXPECT_EQ(group.getMaxParallelThreadCount(), 0);
    group.join(token);
    EXPECT_FALSE(token);
    EXPECT_EQ(os.state->members, 0);
}

TEST(Workgroup, TokenOfAnotherKindIsRefused) {
    Workgroup const valid = wrap(FakeWorkgroup{});
    Workgroup const none;
    std::vector<WorkgroupToken> tokens;
    tokens.push_back(none.makeToken()); // another model's token
    tokens.emplace_back();              // no model at all
    for (auto& token : tokens) {
        // Caught by hand and not with EXPECT_THROW, so that the message can be compared too.
        try {
            valid.join(token);
            ADD_FAILURE() << "joined with a foreign token";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "mismatching wrapped type");
        }
    }
}

TEST(Workgroup, PlatformWithoutWorkgroupsNeverJoins) {
    Workgroup const none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.getMaxParallelThreadCount(), 0);
    WorkgroupToken token = none.makeToken();
    // The token is of the matching kind here, so nothing is thrown and it merely stays unjoined.
    none.join(token);
    EXPECT_FALSE(token);
}

} // namespace
