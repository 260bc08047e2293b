#pragma once

#include <cstddef>
#include <memory>
#include <ostream>

namespace Vesk::Compression {

// Decompresses a pushed zlib stream into `out`, which the caller owns and
// keeps alive. After an exception, only destroy the object; bytes already
// written to `out` stay there.
class Inflator {
public:
    // Throws std::runtime_error "cant initialize decompressor!" when zlib refuses.
    explicit Inflator(std::ostream& out);
    ~Inflator();
    Inflator(Inflator const&) = delete;
    Inflator& operator=(Inflator const&) = delete;

    // True once the end of the stream was reached (bytes after it are
    // ignored); false while more input is expected, and for an empty push.
    // Throws std::invalid_argument "data size too large!" above 2^32 - 1
    // bytes, and std::runtime_error for bad data:
    // "Error decoding deflate stream: invalid data",
    // "Error decoding deflate stream: stream error", or
    // "Unknown error while decoding deflate stream".
    bool write(char const* data, std::size_t size);

private:
    struct Implementation;
    std::unique_ptr<Implementation> m_Impl;
};

} // namespace Vesk::Compression
