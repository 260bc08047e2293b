#include "Compression/InflatingReader.h"

#include "ZStreamInput.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Vesk::Compression {

struct InflatingReader::Implementation {
    Implementation() {
        if (inflateInit(&stream) != Z_OK)
            throw std::runtime_error("cant initialize decompressor!");
    }
    ~Implementation() { inflateEnd(&stream); }

    z_stream stream{};
    bool ended = false;
};

InflatingReader::InflatingReader(std::string_view input) : m_Impl(std::make_unique<Implementation>()) {
    detail::setInput(m_Impl->stream, input.data(), input.size());
}

InflatingReader::~InflatingReader() = default;

std::size_t InflatingReader::read(char* buffer, std::size_t size) {
    z_stream& stream = m_Impl->stream;
    if (m_Impl->ended || size == 0)
        return 0;
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
    uInt const room = stream.avail_out;
    // One step inflates until the output is full, the input is used up or the
    // stream ends; with the input used up and nothing pending it reports that
    // no progress was possible.
    int const result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_STREAM_END)
        m_Impl->ended = true;
    else if (result != Z_OK && result != Z_BUF_ERROR)
        detail::throwInflateError(result);
    return room - stream.avail_out;
}

bool InflatingReader::ended() const { return m_Impl->ended; }

} // namespace Vesk::Compression
