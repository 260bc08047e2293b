#pragma once

#include "DSP/Convolution/ConvolutionEngine.h"
#include "Engine/EngineContext.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace Vesk::Engine
{
// The decoded samples of one impulse-response file, one shared immutable
// array per channel in file order, or the reason there are none.
struct ImpulseResponse
{
    enum class Status : std::uint32_t
    {
        Ok = 0,
        NoFileSelected = 1,
        FileNotFound = 2,
        UnsupportedFormat = 3,
        UnsupportedChannelCount = 4,
        NoAudio = 5,
        DecodeFailed = 6, // and any value above
    };

    using Channel = DSP::ResponseMatrix::Response;

    ImpulseResponse() = default;
    explicit ImpulseResponse(Status status) noexcept : status(status) {}
    ImpulseResponse(std::vector<Channel> channels, float sampleRate) noexcept
        : status(Status::Ok), channels(std::move(channels)), sampleRate(sampleRate)
    {
    }

    static const char* describe(Status status) noexcept;

    Status status = Status::NoFileSelected;
    std::vector<Channel> channels; // 1 or 2 arrays of equal length when Ok
    float sampleRate = 0.0f;       // the file's rate, reported only (no resampling)
};

// A file declaring more frames than this is refused before any buffer is
// sized (about 87 s at 48 kHz).
inline constexpr std::uint64_t maxImpulseResponseFrames = std::uint64_t{1} << 22;

// Decodes the WAV or FLAC file (chosen by the resolved path's extension in any
// letter case) that `uri` names. The file is reached only through `resolvePath`:
// without one, or when it refuses the URI, the file is not found. The path must
// name a regular file before `openStream` (or, without it, a file stream) is
// used. Expected failures are statuses; an exception from `openStream` leaves.
ImpulseResponse loadImpulseResponse(std::string_view uri, const EngineContext::PathResolver& resolvePath,
                                    const EngineContext::StreamOpener& openStream);
} // namespace Vesk::Engine
