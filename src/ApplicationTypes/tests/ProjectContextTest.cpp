/*
 * Checks the value behaviour of a project context, which holds either a loaded instrument or the
 * data of an invalid state. The tests build contexts from two small factories, derive or change
 * copies, and compare the results. Because each factory call returns a new object, a test may
 * alter one copy and compare it with a fresh one.
 */
#include "ApplicationTypes/ProjectContext.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

using Vesk::Application::ProjectContext;

namespace {

ProjectContext::Patch patch(bool factory = false)
{
    return {"Warm", "p1", "uid", "nick", factory};
}

// Leaves the patch and both creator fields at their defaults, so a test that needs a patch has to
// add it through withPatch().
ProjectContext::LoadedInstrumentContext saved()
{
    ProjectContext::LoadedInstrumentContext c;
    c.root = boost::filesystem::path("/content/instr");
    c.name = "Piano";
    c.id = "instr";
    c.performanceUI = boost::json::parse(R"({"a":1,"b":[true]})").as_object();
    c.isFactory = true;
    return c;
}

} // namespace

TEST(ProjectContext, FreshContextIsAnEmptyInstrument)
{
    ProjectContext const context;
    ASSERT_TRUE(context.holdsInstrument());
    auto const& i = context.asInstrument();
    EXPECT_FALSE(i.root || i.name || i.id || i.creatorNickname || i.creatorUid || i.patch);
    EXPECT_TRUE(i.performanceUI.empty());
    EXPECT_FALSE(i.isFactory);
    EXPECT_THROW((void)context.asInvalidStateData(), std::bad_variant_access);
}

TEST(ProjectContext, Derivations)
{
    auto const base = saved();
    auto const withPatch = base.withPatch(patch());
    ASSERT_TRUE(withPatch.patch);
    EXPECT_EQ(*withPatch.patch, patch());
    EXPECT_EQ(withPatch.root, base.root);
    // Starts from a context that already has a patch, with every value different, so a merge
    // instead of a full replacement would show.
    auto const replaced = withPatch.withPatch({"Cold", "p2", "u2", "n2", true});
    EXPECT_EQ(*replaced.patch, (ProjectContext::Patch{"Cold", "p2", "u2", "n2", true}));

    // Derived from the context with a patch, not from base, to prove that renaming keeps the
    // patch.
    auto const renamed = withPatch.withNameAndPerformanceUi("Organ", boost::json::object{{"x", 2}});
    EXPECT_EQ(renamed.name, "Organ");
    EXPECT_EQ(renamed.performanceUI, (boost::json::object{{"x", 2}}));
    EXPECT_EQ(renamed.patch, withPatch.patch);
    EXPECT_EQ(renamed.id, base.id);
}

TEST(ProjectContext, Equality)
{
    EXPECT_NE(patch(false), patch(true));
    EXPECT_EQ(saved(), saved());

    auto reordered = saved();
    reordered.performanceUI = boost::json::parse(R"({"b":[true],"a":1})").as_object();
    EXPECT_EQ(reordered, saved()); // JSON object equality ignores key order

    auto otherRoot = saved();
    otherRoot.root = boost::filesystem::path("/content/instr2");
    EXPECT_NE(otherRoot, saved());
    // An absent root must differ from a present one, not only from another path.
    auto noRoot = saved();
    noRoot.root.reset();
    EXPECT_NE(noRoot, saved());

    ProjectContext const invalid(ProjectContext::InvalidStateData{{1, 2, 3}, std::nullopt});
    EXPECT_FALSE(invalid.holdsInstrument());
    EXPECT_THROW((void)invalid.asInstrument(), std::bad_variant_access);
    // Contexts holding different alternatives are unequal, whatever their contents.
    EXPECT_NE(invalid, ProjectContext{});
    EXPECT_EQ(invalid, ProjectContext(ProjectContext::InvalidStateData{{1, 2, 3}, std::nullopt}));
}

TEST(ProjectContext, AssignmentReplacesTheAlternative)
{
    ProjectContext context(saved());
    // Goes from instrument to invalid state and back, so assignment is tested across the
    // alternatives in both directions.
    context = ProjectContext(ProjectContext::InvalidStateData{{9}, std::string("2.0.0")});
    ASSERT_FALSE(context.holdsInstrument());
    EXPECT_EQ(context.asInvalidStateData().minimumRequiredAppVersion, "2.0.0");
    context = ProjectContext(saved());
    EXPECT_EQ(context.asInstrument(), saved());
}
