// The first byte picks a reader, the rest is its text: public and private JWK
// loaders for both algorithms, base64url decoding, and detached JWS texts
// verified under a key generated at start. Only the documented exceptions may
// come out, and every key that loads writes a JWK that loads back the same.

#include "Crypto/EcKey.h"
#include "Crypto/RFC7797.h"
#include "Crypto/UrlBase64.h"

#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace Vesk::Crypto;

namespace {

template <class Key, class Tag>
void loadAndRoundTrip(std::string_view text, const Tag& tag)
{
    const auto key = Key::loadFromJWK(text, tag);
    if (!key.checkAlg(tag))
        std::abort();
    const auto written = key.serializeJwk();
    if (Key::loadFromJWK(written, tag).serializeJwk() != written)
        std::abort();
}

void base64(std::string_view text)
{
    const auto bytes = fromUrlBase64(text.data(), text.size());
    const auto encoded = toUrlBase64(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (fromUrlBase64(encoded.data(), encoded.size()) != bytes)
        std::abort();
}

void jws(std::string_view text)
{
    static const auto key = [] {
        auto generated = PrivateEcKey::generateRandom(ES512);
        return generated.makePublicKey();
    }();
    const auto split = text.find('\n');
    const auto payload = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    RFC7797::verify_unencoded(text.substr(0, split), payload, key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try
    {
        switch (data[0] % 6)
        {
        case 0: loadAndRoundTrip<PublicEcKey>(text, ES256); break;
        case 1: loadAndRoundTrip<PublicEcKey>(text, ES512); break;
        case 2: loadAndRoundTrip<PrivateEcKey>(text, ES256); break;
        case 3: loadAndRoundTrip<PrivateEcKey>(text, ES512); break;
        case 4: base64(text); break;
        default: jws(text); break;
        }
    }
    catch (const std::invalid_argument&)
    {
    }
    catch (const RFC7797::SignatureVerificationError&)
    {
    }
    catch (const boost::system::system_error&)
    {
    }
    catch (const std::bad_alloc&)
    {
        if (data[0] % 6 != 2 && data[0] % 6 != 3)
            throw; // only the fixed buffers of private JWK texts run out
    }
    return 0;
}
