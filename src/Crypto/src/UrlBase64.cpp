/*
 * Converts between bytes and Base64 text in two alphabets, the standard one with padding and the
 * URL-safe one without. The encoder turns groups of three bytes into four digits and can break the
 * text into lines; the decoder looks characters up in tables built at compile time and collects
 * four digits into three bytes. The two public functions at the end are thin wrappers that pick
 * the URL-safe alphabet and no padding.
 */
#include "Crypto/UrlBase64.h"

#include "Base64.h"

#include <array>
#include <cstdint>

namespace Vesk::Crypto
{
namespace detail
{
namespace
{
constexpr char standardDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlSafeDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Digit values end at 63, so 0xff cannot be mistaken for one.
constexpr std::uint8_t notADigit = 0xff;

constexpr std::array<std::uint8_t, 256> valuesOf(const char* digits)
{
    std::array<std::uint8_t, 256> values{};
    values.fill(notADigit);
    for (std::uint8_t value = 0; value < 64; ++value)
        values[static_cast<unsigned char>(digits[value])] = value;
    return values;
}

constexpr auto standardValues = valuesOf(standardDigits);
constexpr auto urlSafeValues = valuesOf(urlSafeDigits);
} // namespace

std::string encodeBase64(const unsigned char* data, std::size_t length, Alphabet alphabet, std::size_t lineLength)
{
    const bool padded = alphabet == Alphabet::Standard;
    const char* digits = padded ? standardDigits : urlSafeDigits;
    // Padded text rounds up to whole groups of four, unpadded text to the last digit needed: 32
    // bytes give 44 characters or 43.
    const std::size_t characters = padded ? (length + 2) / 3 * 4 : (length * 4 + 2) / 3;
    const std::size_t lines = lineLength == 0 ? 0 : (characters + lineLength - 1) / lineLength;

    std::string text;
    // One newline per started line is included: 124 characters at 72 a line need 2 more, 126 in
    // all, so appending does not reallocate.
    text.reserve(characters + lines);
    std::size_t column = 0;
    auto put = [&](char digit) {
        text.push_back(digit);
        if (lineLength != 0 && ++column == lineLength)
        {
            text.push_back('\n');
            column = 0;
        }
    };

    std::size_t index = 0;
    for (; index + 3 <= length; index += 3)
    {
        const std::uint32_t group = (std::uint32_t{data[index]} << 16) | (std::uint32_t{data[index + 1]} << 8) |
                                    std::uint32_t{data[index + 2]};
        put(digits[(group >> 18) & 63]);
        put(digits[(group >> 12) & 63]);
        put(digits[(group >> 6) & 63]);
        put(digits[group & 63]);
    }
    // One byte left over makes two digits and two bytes make three; the missing low bits are zero.
    const std::size_t rest = length - index;
    if (rest != 0)
    {
        std::uint32_t group = std::uint32_t{data[index]} << 16;
        if (rest == 2)
            group |= std::uint32_t{data[index + 1]} << 8;
        put(digits[(group >> 18) & 63]);
        put(digits[(group >> 12) & 63]);
        if (rest == 2)
            put(digits[(group >> 6) & 63]);
        if (padded)
        {
            if (rest == 1)
                put('=');
            put('=');
        }
    }
    // A full last line already got its newline from put, so this closes just a partly filled one.
    if (lineLength != 0 && column != 0)
        text.push_back('\n');
    return text;
}

std::vector<unsigned char> decodeBase64(const char* text, std::size_t length, Alphabet alphabet)
{
    const auto& values = alphabet == Alphabet::Standard ? standardValues : urlSafeValues;
    std::vector<unsigned char> bytes;
    bytes.reserve(length / 4 * 3 + 3); // never reallocated, as above

    std::uint32_t group = 0;
    int digits = 0;
    for (std::size_t index = 0; index < length; ++index)
    {
        const auto value = values[static_cast<unsigned char>(text[index])];
        // Line breaks, "=" and other characters outside the alphabet are skipped and do not count
        // as digits.
        if (value == notADigit)
            continue;
        group = (group << 6) | value;
        if (++digits == 4)
        {
            bytes.push_back(static_cast<unsigned char>(group >> 16));
            bytes.push_back(static_cast<unsigned char>(group >> 8));
            bytes.push_back(static_cast<unsigned char>(group));
            group = 0;
            digits = 0;
        }
    }
    // A single leftover digit holds 6 bits, too few for a byte, and is dropped.
    if (digits >= 2)
    {
        // The digits move up to where a full group has them: two digits are 12 bits, shifted by
        // 12, and give one byte; three are 18 bits, shifted by 6, and give two.
        group <<= 6 * (4 - digits);
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (digits == 3)
            bytes.push_back(static_cast<unsigned char>(group >> 8));
    }
    return bytes;
}
} // namespace detail

std::string toUrlBase64(const char* data, std::size_t length)
{
    return detail::encodeBase64(reinterpret_cast<const unsigned char*>(data), length, detail::Alphabet::UrlSafe);
}

std::vector<unsigned char> fromUrlBase64(const char* text, std::size_t length)
{
    return detail::decodeBase64(text, length, detail::Alphabet::UrlSafe);
}
} // namespace Vesk::Crypto
