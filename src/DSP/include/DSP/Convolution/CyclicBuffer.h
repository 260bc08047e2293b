/*
 * Moves float samples in and out of circular storage for callers that keep their own positions.
 * The transfer operations pass a small piece handler to walk(), which splits the run at the end of
 * the storage and advances the caller's position by n. Nothing here checks whether one position
 * overtakes another, so callers must keep them apart.
 */
#pragma once

#include "DSP/Convolution/AlignedArray.h"

#include <algorithm>
#include <cstdint>

namespace Vesk::DSP::Convolution::detail
{
// Declared without a body, so an element type other than float fails to compile when used.
template <typename T>
class CyclicBuffer;

// A zero-filled ring of floats. The ring keeps no positions of its own: every
// reader and writer holds a BufferPosition (a pointer into the ring) and the
// operations walk it in at most two contiguous pieces, jumping from the end
// back to the start.
template <>
class CyclicBuffer<float>
{
public:
    using BufferPosition = float*;

    // At least one element is needed: in an empty ring walk() would get pieces of length 0 and
    // never finish.
    explicit CyclicBuffer(std::uint64_t size)
        : storage_(std::max<std::uint64_t>(size, 1))
    {
    }

    float* begin() noexcept { return storage_.data(); }
    float* end() noexcept { return storage_.data() + storage_.size(); }
    const float* begin() const noexcept { return storage_.data(); }
    const float* end() const noexcept { return storage_.data() + storage_.size(); }
    std::uint64_t size() const noexcept { return storage_.size(); }
    BufferPosition start() noexcept { return begin(); }

    // Positions held by callers are untouched and must be reset separately.
    void clear() noexcept { storage_.clear(); }

    void write(BufferPosition& position, const float* source, std::uint64_t n) noexcept
    {
        walk(position, n, [&](float* piece, std::uint64_t done, std::uint64_t length) {
            std::copy(source + done, source + done + length, piece);
        });
    }
    void read(BufferPosition& position, float* destination, std::uint64_t n) noexcept
    {
        walk(position, n, [&](float* piece, std::uint64_t done, std::uint64_t length) {
            std::copy(piece, piece + length, destination + done);
        });
    }
    // Zeroing what was read lets add() start from silence when the ring comes round again.
    void readAndClear(BufferPosition& position, float* destination, std::uint64_t n) noexcept
    {
        walk(position, n, [&](float* piece, std::uint64_t done, std::uint64_t length) {
            std::copy(piece, piece + length, destination + done);
            std::fill(piece, piece + length, 0.0f);
        });
    }
    // Adds eight floats at a time (one vector pair), then the remainder.
    void add(BufferPosition& position, const float* source, std::uint64_t n) noexcept
    {
        walk(position, n, [&](float* piece, std::uint64_t done, std::uint64_t length) {
            const float* from = source + done;
            std::uint64_t i = 0;
            for (; i + 8 <= length; i += 8)
                for (std::uint64_t k = 0; k < 8; ++k)
                    piece[i + k] += from[i + k];
            for (; i < length; ++i)
                piece[i] += from[i];
        });
    }
    void advance(BufferPosition& position, std::uint64_t n) noexcept
    {
        walk(position, n, [](float*, std::uint64_t, std::uint64_t) {});
    }
    // Position 2 in a ring of 8 moved back by 5 first goes to 0, then jumps to the end and steps
    // back 3, landing on 5.
    void moveBack(BufferPosition& position, std::uint64_t n) noexcept
    {
        while (n > 0)
        {
            if (position == begin())
                position = end();
            const std::uint64_t piece = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(position - begin()));
            position -= piece;
            n -= piece;
        }
    }

private:
    // Positions must enter inside [begin, end) and leave that way, as reaching the end wraps at
    // once. From position 6 in a ring of 8, n = 5 gives pieces of 2 and 3 and ends at 3.
    template <typename Piece>
    void walk(BufferPosition& position, std::uint64_t n, Piece&& piece) noexcept
    {
        std::uint64_t done = 0;
        while (done < n)
        {
            const std::uint64_t length = std::min<std::uint64_t>(n - done, static_cast<std::uint64_t>(end() - position));
            piece(position, done, length);
            position += length;
            done += length;
            if (position == end())
                position = begin();
        }
    }

    // Moving the ring keeps this block's address, so existing positions remain valid for the new
    // owner.
    AlignedArray<float> storage_;
};
} // namespace Vesk::DSP::Convolution::detail
