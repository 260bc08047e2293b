/*
 * Reads and writes little-endian integers byte by byte, so results do not depend on the host's
 * byte order or on alignment, and holds the smpl chunk layout. No function checks bounds; the
 * caller must supply enough bytes.
 */
#pragma once

#include <cstdint>
#include <cstring>

namespace Vesk::Codecs::detail
{
inline std::uint16_t loadLE16(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The casts come before the shifts, since a byte of 0x80 or more shifted left by 24 would not fit
// an int.
inline std::uint32_t loadLE32(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t loadLE64(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint64_t>(loadLE32(p)) | (static_cast<std::uint64_t>(loadLE32(p + 4)) << 32);
}

inline void storeLE32(std::uint8_t* p, std::uint32_t v) noexcept
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline bool fourccIs(const std::uint8_t* p, const char (&id)[5]) noexcept
{
    return std::memcmp(p, id, 4) == 0;
}

// The smpl chunk body: 36 header bytes, then 24-byte loop records.
inline constexpr std::uint64_t smplHeaderBytes = 36;
inline constexpr std::uint64_t smplLoopBytes = 24;
// This offset and the next count from the chunk body, the two after them from the start of a loop
// record.
inline constexpr std::uint64_t smplUnityNoteOffset = 12;
inline constexpr std::uint64_t smplLoopCountOffset = 28;
inline constexpr std::uint64_t smplLoopStartOffset = 8;
inline constexpr std::uint64_t smplLoopEndOffset = 12;
} // namespace Vesk::Codecs::detail
