// Feeds arbitrary bytes to the inflator, split into two pushes at a point
// taken from the first byte, as the state-chunk reader would see them.
// Only the documented exceptions may come out.

#include "Compression/Inflator.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <streambuf>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t const split = data[0] % size;
    auto const* bytes = reinterpret_cast<char const*>(data + 1);
    std::size_t const length = size - 1;
    std::size_t const first = split < length ? split : length;

    CountingBuffer buffer;
    std::ostream out(&buffer);
    Vesk::Compression::Inflator inflator(out);
    try {
        if (!inflator.write(bytes, first))
            inflator.write(bytes + first, length - first);
    } catch (std::runtime_error const&) {
        // Corrupt data: reported, nothing else to check.
    }
    return 0;
}
