#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Vesk::Crypto
{
// Base64url (RFC 4648, section 5) without padding and without line breaks.
std::string toUrlBase64(const char* data, std::size_t length);

// Decodes base64url text. Bytes outside the 64-character alphabet ("=", "+",
// "/", white space, dots) are skipped; bits of an incomplete tail that do not
// fill a byte are dropped. Never fails.
std::vector<unsigned char> fromUrlBase64(const char* text, std::size_t length);
} // namespace Vesk::Crypto
