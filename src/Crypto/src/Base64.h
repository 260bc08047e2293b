#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Base64 in the two alphabets of RFC 4648 (standard, section 4, and URL-safe,
// section 5), shared by the base64url functions and the PEM bodies.
namespace Vesk::Crypto::detail
{
enum class Alphabet
{
    Standard, // "+" and "/", written with "=" padding
    UrlSafe   // "-" and "_", written without padding
};

// Encodes the bytes; with lineLength > 0 a line feed follows every lineLength
// characters and the last line. The text is sized before it is written, so no
// partial copy of the bytes is left behind in released memory.
std::string encodeBase64(const unsigned char* data, std::size_t length, Alphabet alphabet,
                         std::size_t lineLength = 0);

// Decodes the characters of the alphabet and skips every other byte; a single
// leftover character yields nothing, and low bits of a tail that do not fill a
// byte are dropped. Never fails.
std::vector<unsigned char> decodeBase64(const char* text, std::size_t length, Alphabet alphabet);
} // namespace Vesk::Crypto::detail
