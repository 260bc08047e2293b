// Feeds arbitrary bytes to the inflator, split into two pushes at a point
// taken from the first byte, and reads them with the inflating reader in
// pieces of a size taken from the same byte. Only the documented exceptions
// may come out, and both must agree: as many bytes and the same end, or the
// same error.

#include "Compression/InflatingReader.h"
#include "Compression/Inflator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Counts output bytes without keeping them, so that expanding inputs stay cheap.
class CountingBuffer final : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    std::streamsize xsputn(char const*, std::streamsize n) override {
        count += static_cast<std::size_t>(n);
        return n;
    }
    int_type overflow(int_type c) override {
        ++count;
        return traits_type::not_eof(c);
    }
};

struct Outcome {
    std::string error;
    std::size_t count = 0;
    bool ended = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t const split = data[0] % size;
    auto const* bytes = reinterpret_cast<char const*>(data + 1);
    std::size_t const length = size - 1;
    std::size_t const first = split < length ? split : length;

    Outcome pushed;
    CountingBuffer buffer;
    std::ostream out(&buffer);
    Vesk::Compression::Inflator inflator(out);
    try {
        pushed.ended = inflator.write(bytes, first) || inflator.write(bytes + first, length - first);
    } catch (std::runtime_error const& error) {
        pushed.error = error.what();
    }
    pushed.count = buffer.count;

    Outcome read;
    try {
        Vesk::Compression::InflatingReader reader(std::string_view(bytes, length));
        std::vector<char> piece(std::size_t{1} << (data[0] % 17));
        while (auto const n = reader.read(piece.data(), piece.size()))
            read.count += n;
        read.ended = reader.ended();
    } catch (std::runtime_error const& error) {
        read.error = error.what();
    }
    // A push that uses up its input while the output buffer is full leaves
    // what zlib still holds to the next push: after the last one, the reader
    // may have gone further (more bytes, or the error they hold) where the
    // inflator still expects input. Otherwise both give the same.
    bool const agree = pushed.ended   ? read.ended && read.error.empty() && read.count == pushed.count
                       : !pushed.error.empty() ? read.error == pushed.error
                                               : !read.ended && (!read.error.empty() || read.count >= pushed.count);
    if (length > 0 && !agree)
        std::abort();
    return 0;
}
