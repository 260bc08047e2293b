#pragma once

#include <zlib.h>

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace Vesk::Compression::detail {

// zlib counts input in 32 bits; refuse larger pushes before touching anything.
inline void setInput(z_stream& stream, char const* data, std::size_t size) {
    if (size > std::numeric_limits<uInt>::max())
        throw std::invalid_argument("data size too large!");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
}

// The error that an inflate step reports by a result other than progress or the end.
[[noreturn]] inline void throwInflateError(int result) {
    switch (result) {
    case Z_DATA_ERROR:
        throw std::runtime_error("Error decoding deflate stream: invalid data");
    case Z_STREAM_ERROR:
        throw std::runtime_error("Error decoding deflate stream: stream error");
    default:
        throw std::runtime_error("Unknown error while decoding deflate stream");
    }
}

} // namespace Vesk::Compression::detail
