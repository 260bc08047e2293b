// Feeds arbitrary bytes, in chunks whose size the first byte chooses, to the
// decoder of frames from the web-view process, with a small payload limit, and
// checks that every frame it yields encodes back to exactly the bytes it came
// from, in order.
#include "Frontend/ViewFrames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Vesk::Frontend;
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] % 16 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    FrameDecoder decoder(4096);
    std::string reencoded;
    for (std::size_t at = 0; at < stream.size() && decoder.feed(stream.substr(at, chunk)); at += chunk)
        while (auto frame = decoder.next())
        {
            if (!isKnownFrameKind(static_cast<std::uint8_t>(frame->kind)))
                std::abort();
            reencoded += encodeFrame(frame->kind, {frame->fields.begin(), frame->fields.end()});
        }
    if (stream.substr(0, reencoded.size()) != reencoded)
        std::abort();
    return 0;
}
