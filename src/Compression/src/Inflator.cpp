/*
 * Inflates a zlib stream pushed in pieces and writes the output in passes of up to 1024 bytes;
 * decoder state persists between pushes, so a piece may end anywhere.
 */
#include "Compression/Inflator.h"

#include "ZStreamInput.h"

#include <zlib.h>

#include <stdexcept>

namespace Vesk::Compression {

struct Inflator::Implementation {
    explicit Implementation(std::ostream& target) : out(target) {
        if (inflateInit(&stream) != Z_OK)
            throw std::runtime_error("cant initialize decompressor!");
    }
    ~Implementation() { inflateEnd(&stream); }

    // Held by reference, so the target must outlive the last write.
    std::ostream& out;
    z_stream stream{};
};

Inflator::Inflator(std::ostream& out) : m_Impl(std::make_unique<Implementation>(out)) {}

Inflator::~Inflator() = default;

bool Inflator::write(char const* data, std::size_t size) {
    z_stream& stream = m_Impl->stream;
    detail::setInput(stream, data, size);
    if (size == 0)
        return false;
    for (;;) {
        Bytef buffer[1024];
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        int const result = inflate(&stream, Z_NO_FLUSH);
        // Written before the result is checked, so bytes decoded ahead of an error still reach the
        // target.
        m_Impl->out.write(reinterpret_cast<char const*>(buffer),
                          static_cast<std::streamsize>(sizeof buffer - stream.avail_out));
        switch (result) {
        case Z_OK:
            if (stream.avail_in > 0)
                continue;
            return false;
        case Z_STREAM_END:
            // Input left after the end is ignored; the next push replaces it.
            return true;
        default:
            detail::throwInflateError(result);
        }
    }
}

} // namespace Vesk::Compression
