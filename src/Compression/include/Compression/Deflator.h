#pragma once

#include <cstddef>
#include <memory>
#include <ostream>

namespace Vesk::Compression {

// Compresses pushed bytes into a zlib stream (header, deflate data, Adler-32
// trailer) written to `out`, which the caller owns and keeps alive. `flush`
// completes the stream; destroying the object without it leaves an
// incomplete stream in `out`. After an exception, only destroy the object.
class Deflator {
public:
    // `level` 0 to 9, or -1 for zlib's default; throws std::runtime_error
    // "can't initialize Deflator" when zlib refuses.
    Deflator(std::ostream& out, int level);
    ~Deflator();
    Deflator(Deflator const&) = delete;
    Deflator& operator=(Deflator const&) = delete;

    // Throws std::invalid_argument "data size too large!" above 2^32 - 1
    // bytes and std::runtime_error "compressor error!" when zlib fails
    // (for example after `flush`).
    void write(char const* data, std::size_t size);
    void flush();

private:
    struct Implementation;
    std::unique_ptr<Implementation> m_Impl;
};

} // namespace Vesk::Compression
