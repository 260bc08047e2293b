/*
 * Pins down Base64 in both directions: the URL alphabet without padding through the public
 * functions, and the standard alphabet with padding and line breaks through the internal ones.
 * Tables of byte strings and texts drive most checks, and a round trip covers all byte values.
 * Decoding is lenient throughout: characters outside the chosen alphabet are skipped, so encoder
 * output with breaks or "=" decodes without preparation.
 */
#include "Crypto/UrlBase64.h"

#include "../src/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Vesk::Crypto::fromUrlBase64;
using Vesk::Crypto::toUrlBase64;

namespace {

std::string encode(const std::string& bytes) { return toUrlBase64(bytes.data(), bytes.size()); }

std::string decode(const std::string& text)
{
    const auto bytes = fromUrlBase64(text.data(), text.size());
    return std::string(bytes.begin(), bytes.end());
}

struct Vector
{
    std::string bytes;
    std::string text; // RFC 4648, section 10, with its "=" removed
};

// The last row traced: fb ff is 111110 111111 1111, filled up with two zero bits to 62, 63 and 60,
// which are "-", "_" and "8".
const Vector rfc4648[] = {
    {"", ""},           {"f", "Zg"},           {"fo", "Zm8"},          {"foo", "Zm9v"},
    {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    // The two characters where base64url differs from Base64 ("+/8=" there).
    {"\xfb\xff", "-_8"},
};

TEST(UrlBase64, EncodesAndDecodesTheTestVectors)
{
    for (const auto& [bytes, text] : rfc4648)
    {
        EXPECT_EQ(encode(bytes), text) << text;
        EXPECT_EQ(decode(text), bytes) << text;
    }
}

// A skipped byte does not end a group of four: in "Zm.9v" the digits on both sides of the dot
// still join to "foo".
TEST(UrlBase64, DecoderSkipsBytesOutsideTheAlphabet)
{
    struct Row
    {
        std::string text;
        std::string bytes;
    };
    const Row rows[] = {
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v\nYmFy\n", "foobar"},
        {" Z m 9 v Y m E ", "fooba"},
        {"Zm.9v", "foo"},
        {"Zm+9v/", "foo"}, // "+" and "/" are not base64url: skipped, not decoded
        {"Z", ""},         // a single leftover character yields nothing
        {"Zm9vY", "foo"},  // nor does one after a full group
        {"-_9", "\xfb\xff"}, // low bits that do not fill a byte are dropped
    };
    for (const auto& [text, bytes] : rows)
        EXPECT_EQ(decode(text), bytes) << text;
}

TEST(UrlBase64, RoundTripsEveryByteValueAtEveryTailLength)
{
    std::string all;
    for (int value = 0; value < 256; ++value)
        all.push_back(static_cast<char>(value));
    // These lengths leave 1, 2, 0 and 1 bytes after the last full group of three. Only 256
    // includes the byte 0xff.
    for (std::size_t length : {253u, 254u, 255u, 256u})
    {
        const auto bytes = all.substr(0, length);
        const auto text = encode(bytes);
        // Length without padding, rounded up: 253 bytes give 1014 / 3 = 338 characters, which is
        // 84 groups of four plus two.
        EXPECT_EQ(text.size(), (length * 4 + 2) / 3);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(decode(text), bytes);
    }
}

// The standard alphabet of PEM bodies: "=" padding, optional line breaks.
TEST(Base64, StandardAlphabetPadsAndBreaksLines)
{
    using Vesk::Crypto::detail::Alphabet;
    const auto encode = [](const std::string& bytes, std::size_t lineLength) {
        return Vesk::Crypto::detail::encodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                  Alphabet::Standard, lineLength);
    };
    const auto decode = [](const std::string& text) {
        const auto bytes = Vesk::Crypto::detail::decodeBase64(text.data(), text.size(), Alphabet::Standard);
        return std::string(bytes.begin(), bytes.end());
    };
    struct Row
    {
        std::string bytes;
        std::size_t lineLength;
        std::string text; // RFC 4648, section 10, and line breaks
    };
    // A line length of 0 means no breaks. Otherwise a break also follows the last line, even a
    // short one, but empty input gets none. Padding counts as characters, and lines may cut
    // through a group, as with length 3.
    const Row rows[] = {
        {"", 0, ""},
        {"", 4, ""},
        {"f", 0, "Zg=="},
        {"fo", 0, "Zm8="},
        {"foob", 0, "Zm9vYg=="},
        {"foobar", 0, "Zm9vYmFy"},
        {"\xfb\xff", 0, "+/8="},
        {"foobar", 4, "Zm9v\nYmFy\n"},
        {"fooba", 4, "Zm9v\nYmE=\n"},
        {"foob", 3, "Zm9\nvYg\n==\n"},
    };
    for (const auto& [bytes, lineLength, text] : rows)
    {
        EXPECT_EQ(encode(bytes, lineLength), text) << text;
        EXPECT_EQ(decode(text), bytes) << text;
    }
    // The URL-safe digits are no digits here.
    EXPECT_EQ(decode("Zm-9_v"), "foo");
}

} // namespace
