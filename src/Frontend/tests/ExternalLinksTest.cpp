/*
 * Checks which links openExternalLink() passes to the launcher and what it logs. Each row runs
 * with a launcher that records the command instead of starting it, and with a log capture of its
 * own.
 */
#include "Frontend/ExternalLinks.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"
#include "Platform/Platform.h"

#include <gtest/gtest.h>

namespace
{
using namespace Vesk::Frontend;
using Argv = std::vector<std::string>;

struct Row
{
    std::string_view url;
    std::vector<Argv> launched;
    std::string_view logged;
};

TEST(ExternalLinks, OnlyTheExternalLinkSchemeOpensAsHttps)
{
    // The rest of the URL must come through unchanged, escapes included. The scheme is matched by
    // case, and other URLs are dropped without a log line; only text that does not parse logs an
    // error.
    const Row rows[] = {
        {"morvel-external-link://example.invalid/a?b#c", {{"xdg-open", "https://example.invalid/a?b#c"}}, ""},
        {"morvel-external-link://user@example.invalid:8443/p%20q/r?x=1&y=%2F#frag",
         {{"xdg-open", "https://user@example.invalid:8443/p%20q/r?x=1&y=%2F#frag"}}, ""},
        {"MORVEL-EXTERNAL-LINK://example.invalid/a?b#c", {}, ""},
        {"https://example.invalid/a", {}, ""},
        {"file:///etc/passwd", {}, ""},
        {"example.invalid/a", {}, ""},
        {"not a url",
         {},
         "ERROR: Error processing attempt to open link in new window url = 'not a url'\n"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.url));
        std::vector<Argv> launched;
        // The launcher is global and refers to this iteration's vector, so the previous one must
        // be back before the vector goes away.
        const auto previous = Vesk::Platform::setLauncher([&](const Argv& argv) { launched.push_back(argv); });
        const Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
        openExternalLink(row.url);
        Vesk::Platform::setLauncher(previous);
        EXPECT_EQ(launched, row.launched);
        EXPECT_EQ(log.text(), row.logged);
    }
}
} // namespace
