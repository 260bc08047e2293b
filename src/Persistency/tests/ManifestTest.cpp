/*
 * Checks that manifest JSON survives a read and a write, and that malformed input is refused with
 * a fixed text. Reading and writing run inside one outcome call, so an exception from either ends
 * up as the row's result. A separate case covers a manifest built in code that the JSON conversion
 * cannot express.
 */
#include "Persistency/Manifest.h"

#include "Persistency/Testing/Outcome.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

namespace {

namespace M = Vesk::Persistency::Manifest;
using PersistencyTesting::outcome;

TEST(Manifest, ReadRows)
{
    struct Row {
        char const* text;
        std::string expected; // "ok <written back>" or the failure
    };
    // Assets come back sorted and without duplicates, so "b","a","b" is written as "a","b", and
    // the unknown keys "x" and "y" are dropped. A null instanceAnnotation is written back as null,
    // while a missing one stays missing. Key names are case-sensitive: "instanceId" does not count
    // as "instanceID".
    Row const rows[] = {
        {R"({"devices":[]})", R"(ok {"devices":[]})"},
        {R"({"devices":[{"instanceID":"i","moduleID":"m","assets":["b","a","b"],"x":1}],"y":2})",
         R"(ok {"devices":[{"instanceID":"i","moduleID":"m","assets":["a","b"]}]})"},
        {R"({"devices":[{"instanceID":"i","moduleID":"m","assets":[],"instanceAnnotation":null}]})",
         R"(ok {"devices":[{"instanceID":"i","moduleID":"m","assets":[],"instanceAnnotation":null}]})"},
        {R"({"devices":[{"instanceID":"i","moduleID":"m","assets":[],"instanceAnnotation":{"a":[1]}}]})",
         R"(ok {"devices":[{"instanceID":"i","moduleID":"m","assets":[],"instanceAnnotation":{"a":[1]}}]})"},
        {R"({"devices":[{"instanceID":"i","moduleID":"m","assets":[1]}]})", "boost.json: value is not a string"},
        {R"({"devices":[{"instanceID":"i","moduleID":"m","assets":"x"}]})", "invalid_argument: assets field is invalid"},
        {R"({"devices":[{"instanceID":"i","moduleID":"m"}]})", "invalid_argument: assets field is invalid"},
        {R"({"devices":[{"instanceId":"i","moduleID":"m","assets":[]}]})",
         "invalid_argument: instanceId field invalid"},
        {R"({"devices":[{"instanceID":"i","moduleID":3,"assets":[]}]})", "invalid_argument: moduleId field invalid"},
        {R"({"devices":[[]]})", "invalid_argument: root of DeviceDescriptor must be object"},
        {R"([])", "invalid_argument: Manifest must be JSON object!"},
        {R"({"devices":{}})", "invalid_argument: devices field has invalid type"},
        {R"({})", "invalid_argument: devices field has invalid type"},
        {R"({"devices":[})", "boost.json: syntax error"},
    };
    for (auto const& row : rows) {
        std::string written;
        auto const result = outcome([&] {
            std::istringstream in(row.text);
            auto const manifest = M::Reader::readManifest(in);
            std::ostringstream out;
            M::Writer::writeManifest(out, manifest);
            written = out.str();
        });
        // After a refusal only the failure text is compared, because written is still empty then.
        EXPECT_EQ(result == "ok" ? "ok " + written : result, row.expected) << row.text;
    }
}

TEST(Manifest, AnnotationOfAnotherTypeCannotBeWritten)
{
    M::Manifest manifest;
    // The any holds an int, which is not the type the conversion casts to, so the cast throws
    // instead of writing a wrong annotation.
    manifest.devices.emplace_back("i", "m", boost::any(5), std::set<std::string>{});
    EXPECT_THROW(boost::json::value_from(manifest), boost::bad_any_cast);
}

} // namespace
