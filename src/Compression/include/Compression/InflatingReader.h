#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace Vesk::Compression {

// Inflates one zlib stream held whole in memory, as much at a time as the
// caller's buffer takes, so that the caller can look at each piece and stop
// after any of them: nothing is inflated that was not asked for. The input
// must outlive the reader.
class InflatingReader {
public:
    // Throws std::invalid_argument "data size too large!" above 2^32 - 1
    // bytes and std::runtime_error "cant initialize decompressor!" when zlib
    // refuses.
    explicit InflatingReader(std::string_view stream);
    ~InflatingReader();
    InflatingReader(InflatingReader const&) = delete;
    InflatingReader& operator=(InflatingReader const&) = delete;

    // Inflates into `buffer` until it is full, the stream ends or the input
    // runs out, and returns the number of bytes written: 0 only once the
    // stream has ended or its input ran out before the end (or for a size of
    // 0). Bytes after the end are ignored. Bad data throws what
    // Inflator::write throws.
    std::size_t read(char* buffer, std::size_t size);
    // True once the end of the stream was reached.
    bool ended() const;

private:
    struct Implementation;
    std::unique_ptr<Implementation> m_Impl;
};

} // namespace Vesk::Compression
