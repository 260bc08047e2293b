#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Vesk::Frontend
{
// The https URL that a new-window request for url opens: only the scheme
// "morvel-external-link", exactly, is rewritten; any other URI reference
// (another scheme, the same in capitals, none) opens nothing. Throws
// std::invalid_argument for a text that is no URI reference.
std::optional<std::string> externalLinkTarget(std::string_view url);

// A new-window request of the page: opens externalLinkTarget(url) in the
// user's browser; a text that is no URI reference is logged at ERROR.
void openExternalLink(std::string_view url);
} // namespace Vesk::Frontend
