/*
 * Turns the page's external-link URLs into https URLs and hands them to the system browser; URLs
 * of another scheme are ignored, and malformed ones end as a log line.
 */
#include "Frontend/ExternalLinks.h"

#include "Logging/Logging.h"
#include "Platform/Platform.h"

#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace Vesk::Frontend
{
std::optional<std::string> externalLinkTarget(std::string_view url)
{
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed)
        throw std::invalid_argument("not a URI reference");
    if (!parsed->has_scheme() || parsed->scheme() != "morvel-external-link")
        return std::nullopt;
    boost::urls::url target(*parsed);
    // Only the scheme changes: host, path, query and fragment go on as the page gave them.
    target.set_scheme("https");
    return std::string(target.buffer());
}

void openExternalLink(std::string_view url)
{
    try
    {
        if (const auto target = externalLinkTarget(url))
            Platform::openBrowserWithURL(*target);
    }
    catch (const std::exception&)
    {
        VESK_LOG_ERROR << "Error processing attempt to open link in new window url = '" << url << "'";
    }
}
} // namespace Vesk::Frontend
