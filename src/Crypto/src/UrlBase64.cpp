#include "Crypto/UrlBase64.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace Vesk::Crypto
{
std::string toUrlBase64(const char* data, std::size_t length)
{
    // Sized up front: the sink never reallocates, so no copy of secret bytes
    // (a private exponent's text) is left behind in freed memory.
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(data), length, true,
                                  new CryptoPP::Base64URLEncoder(new CryptoPP::StringSink(text), false));
    return text;
}

std::vector<unsigned char> fromUrlBase64(const char* text, std::size_t length)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(length / 4 * 3 + 3); // as above: never reallocated
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(text), length, true,
                                  new CryptoPP::Base64URLDecoder(new CryptoPP::VectorSink(bytes)));
    return bytes;
}
} // namespace Vesk::Crypto
