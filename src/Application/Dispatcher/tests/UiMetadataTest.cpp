/*
 * Runs metadata JSON through the readers and flattens each outcome into one string, so accepted
 * fields and refusal messages are checked by a single comparison. A table row goes to `read`,
 * which picks the preset reader or the project and patch pair and turns a std::invalid_argument
 * into its text. The two plain tests cover what that route can't show: a preset object without its
 * key, and the version number a chunk keeps.
 */
#include "Application/UiMetadata.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace Vesk::Application;

struct MetadataRow {
    char const* meta;
    // Without "presetID" there are only three parts: "Piano||" is the name "Piano" with both
    // creator fields empty.
    char const* expected; // "name|nickname|uid|presetID" of the preset record, or the refusal text
};

/// The preset reader runs the basic reader first, so one row checks both;
/// rows without "presetID" read through the project and patch readers.
class UiMetadataTest : public testing::TestWithParam<MetadataRow> {};

std::string read(char const* text)
{
    // Held by value, since a reference into the temporary that `parse` returns would dangle on the
    // next line.
    auto const meta = boost::json::parse(text).as_object();
    try {
        // Presence alone decides, not the type: {"name": "P", "presetID": 4} still goes to the
        // preset reader, which has to refuse it.
        if (meta.contains("presetID")) {
            auto const record = parsePresetMetadata(meta);
            return record.name + "|" + record.creatorNickname + "|" + record.creatorUid + "|" + record.presetId;
        }
        // The project reader goes first, so for a refused row the compared text is its message and
        // the patch reader isn't reached.
        auto const project = parseProjectMetadata(meta);
        auto const patch = parsePatchMetadata(meta);
        EXPECT_EQ(project.name, patch.name);
        EXPECT_EQ(project.creatorNickname, patch.creatorNickname);
        EXPECT_EQ(project.creatorUid, patch.creatorUid);
        return project.name + "|" + project.creatorNickname + "|" + project.creatorUid;
    } catch (std::invalid_argument const& error) {
        // Other exception types pass through and fail the test instead of being compared.
        return error.what();
    }
}

TEST_P(UiMetadataTest, ReadsOrRefuses)
{
    EXPECT_EQ(read(GetParam().meta), GetParam().expected);
}

// Some rows pin the order of the checks: {"version": 2} has no name either, yet the version
// refusal must win, and {"presetID": "p"} must complain about the name first. For numbers the
// value counts, not the notation: 1.0 is accepted and 1.5 refused, while a version that is a
// string or a bool is ignored.
INSTANTIATE_TEST_SUITE_P(
    Rows, UiMetadataTest,
    testing::Values(
        MetadataRow{R"({"name": "Piano"})", "Piano||"},
        MetadataRow{R"({"version": 1, "name": "P", "creator": {"nickname": "nick", "uid": "u1"}, "x": 5})",
                    "P|nick|u1"},
        MetadataRow{R"({"version": 2, "name": "P"})", "unknown metadata object version!"},
        MetadataRow{R"({"version": 0, "name": "P"})", "unknown metadata object version!"},
        MetadataRow{R"({"version": -1, "name": "P"})", "unknown metadata object version!"},
        MetadataRow{R"({"version": 1.0, "name": "P"})", "P||"},
        MetadataRow{R"({"version": 1.5, "name": "P"})", "unknown metadata object version!"},
        MetadataRow{R"({"version": 18446744073709551615, "name": "P"})", "unknown metadata object version!"},
        MetadataRow{R"({"version": "7", "name": "P"})", "P||"},
        MetadataRow{R"({"version": true, "name": "P"})", "P||"},
        MetadataRow{R"({"version": 2})", "unknown metadata object version!"},
        MetadataRow{R"({"name": "P", "creator": "someone"})", "P||"},
        MetadataRow{R"({"name": "P", "creator": null})", "P||"},
        MetadataRow{R"({"name": "P", "creator": {"uid": "u"}})", "Missing 'nickname' in metadata object or not a string"},
        MetadataRow{R"({"name": "P", "creator": {"nickname": "n", "uid": 3}})",
                    "Missing 'uid' in metadata object or not a string"},
        MetadataRow{R"({"name": 3})", "Missing 'name' in metadata object or not a string"},
        MetadataRow{R"({"name": null})", "Missing 'name' in metadata object or not a string"},
        MetadataRow{R"({})", "Missing 'name' in metadata object or not a string"},
        MetadataRow{R"({"name": ""})", "||"},
        MetadataRow{R"({"name": " A b ", "presetID": "p-1", "creator": {"nickname": "", "uid": ""}})", " A b |||p-1"},
        MetadataRow{R"({"presetID": "p"})", "Missing 'name' in metadata object or not a string"},
        MetadataRow{R"({"name": "P", "presetID": 4})", "missing presetID key in preset metadata!"}));

// Can't be a table row, because without the key `read` would choose the project and patch readers.
TEST(UiMetadataTest, PresetWithoutPresetIdIsRefused)
{
    EXPECT_THROW(
        {
            try {
                parsePresetMetadata(boost::json::parse(R"({"name": "P"})").as_object());
            } catch (std::invalid_argument const& error) {
                EXPECT_STREQ(error.what(), "missing presetID key in preset metadata!");
                // Rethrown so that the outer EXPECT_THROW still sees the exception after its text
                // was compared.
                throw;
            }
        },
        std::invalid_argument);
}

TEST(UiMetadataTest, ChunkKeepsTheVersion)
{
    auto const chunk = parseBasicMetadataChunk(
        boost::json::parse(R"({"version": 1, "name": "N", "creator": {"nickname": "k", "uid": "u"}})").as_object());
    EXPECT_EQ(chunk.version, 1);
    EXPECT_EQ(chunk.creatorUid, "u");
    EXPECT_EQ(chunk.creatorNickname, "k");
    // A missing version reads as 0, although the table expects a written 0 to be refused.
    EXPECT_EQ(parseBasicMetadataChunk(boost::json::parse(R"({"name": "N"})").as_object()).version, 0);
}

} // namespace
