#include "Compression/Deflator.h"

#include "ZStreamInput.h"

#include <zlib.h>

#include <stdexcept>

namespace Vesk::Compression {

struct Deflator::Implementation {
    Implementation(std::ostream& target, int level) : out(target) {
        if (deflateInit(&stream, level) != Z_OK)
            throw std::runtime_error("can't initialize Deflator");
    }
    ~Implementation() { deflateEnd(&stream); }

    // Runs one deflate step into a buffer of N bytes and writes what it produced.
    template <std::size_t N>
    std::pair<int, std::size_t> pass(int flush) {
        Bytef buffer[N];
        stream.next_out = buffer;
        stream.avail_out = N;
        int const result = deflate(&stream, flush);
        std::size_t const produced = N - stream.avail_out;
        out.write(reinterpret_cast<char const*>(buffer), static_cast<std::streamsize>(produced));
        return {result, produced};
    }

    std::ostream& out;
    z_stream stream{};
};

Deflator::Deflator(std::ostream& out, int level) : m_Impl(std::make_unique<Implementation>(out, level)) {}

Deflator::~Deflator() = default;

void Deflator::write(char const* data, std::size_t size) {
    detail::setInput(m_Impl->stream, data, size);
    if (size == 0)
        return;
    do {
        if (m_Impl->pass<1024>(Z_NO_FLUSH).first != Z_OK)
            throw std::runtime_error("compressor error!");
    } while (m_Impl->stream.avail_in > 0);
}

void Deflator::flush() {
    m_Impl->stream.next_in = nullptr;
    m_Impl->stream.avail_in = 0;
    for (;;) {
        auto const [result, produced] = m_Impl->pass<512>(Z_FINISH);
        // "No progress possible" only continues while output still flows, so
        // a stuck stream cannot loop forever.
        if (result == Z_OK || (result == Z_BUF_ERROR && produced > 0))
            continue;
        break;
    }
}

} // namespace Vesk::Compression
