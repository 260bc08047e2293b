/*
 * Turns a URI into an impulse response held as one array of doubles for each channel, or into a
 * status that tells why that failed. loadImpulseResponse resolves the path, picks a decoder by
 * file extension and passes it to decodeWith, which checks the channel count and length before it
 * allocates. readWav and readFlac supply the sample conversion, and both end in readInPieces,
 * which splits interleaved samples into the channel arrays. A count of zero frames travels back up
 * and becomes a decode failure.
 */
#include "Engine/Modules/Convolution/ImpulseResponse.h"

#include "Codecs/FlacDecoder.h"
#include "Codecs/WavDecoder.h"
#include "Logging/Logging.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <valarray>

namespace Vesk::Engine
{
namespace
{
using Status = ImpulseResponse::Status;

constexpr std::uint64_t pieceFrames = 2048;

enum class Container
{
    Wav,
    Flac,
};

char foldAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower` must already be in lower case. The size test has to come first
// because std::equal reads as many characters from `lower` as `text` has.
bool equalsFolded(std::string_view text, std::string_view lower) noexcept
{
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return foldAscii(a) == b; });
}

// The text from the last dot of the file name, dot included.
std::optional<Container> containerOf(const boost::filesystem::path& path)
{
    auto const name = path.filename().string();
    auto const dot = name.rfind('.');
    if (dot == std::string::npos)
        return std::nullopt;
    auto const extension = std::string_view(name).substr(dot);
    if (equalsFolded(extension, ".wav"))
        return Container::Wav;
    if (equalsFolded(extension, ".flac"))
        return Container::Flac;
    return std::nullopt;
}

bool isRegularFile(const boost::filesystem::path& path) noexcept
{
    boost::system::error_code error;
    // The error_code overload reports a missing path through `error` instead of throwing, which
    // this noexcept function relies on. Links are followed, so a link to a regular file passes.
    auto const status = boost::filesystem::status(path, error);
    return !error && boost::filesystem::is_regular_file(status);
}

std::optional<Streams::SeekableIStream> openRegularFile(const boost::filesystem::path& path,
                                                        const EngineContext::StreamOpener& openStream)
{
    if (!isRegularFile(path))
        return std::nullopt;
    if (openStream)
        return openStream(path);
    boost::filesystem::ifstream file(path, std::ios_base::in | std::ios_base::binary);
    if (!file.is_open())
        return std::nullopt;
    return Streams::SeekableIStream(std::move(file));
}

// Reads up to `frames` frames in pieces of at most 2048 through `decode`, which
// fills a piece of `elementsPerFrame` elements a frame, and stores each of the
// `channels` samples of a delivered frame, converted to float and widened,
// into its channel's array `out[k]`.
template <typename Element, typename Decode, typename Convert>
std::uint64_t readInPieces(std::uint64_t channels, std::uint64_t elementsPerFrame, std::uint64_t frames,
                           double* const* out, Decode decode, Convert convert)
{
    std::vector<Element> piece(pieceFrames * elementsPerFrame);
    std::uint64_t read = 0;
    // 5000 frames are asked for as 2048, 2048 and 904. A short piece does not end the loop; the
    // next request starts where it stopped, and a piece of zero frames ends it.
    while (read < frames)
    {
        auto const wanted = std::min(pieceFrames, frames - read);
        // Capped at `wanted` so that a larger count from the decoder cannot push writes past the
        // end of the channel arrays.
        auto const got = std::min(wanted, decode(piece.data(), wanted));
        if (got == 0)
            break;
        // Samples are interleaved: frame f has its left sample at index 2f and its right one at 2f
        // + 1. The other branch reads one sample a frame, which holds because decodeWith admits
        // one or two channels.
        if (channels == 2)
        {
            double* const left = out[0] + read;
            double* const right = out[1] + read;
            for (std::uint64_t f = 0; f < got; ++f)
            {
                left[f] = static_cast<double>(static_cast<float>(convert(piece.data(), 2 * f)));
                right[f] = static_cast<double>(static_cast<float>(convert(piece.data(), 2 * f + 1)));
            }
        }
        else
        {
            double* const to = out[0] + read;
            for (std::uint64_t f = 0; f < got; ++f)
                to[f] = static_cast<double>(static_cast<float>(convert(piece.data(), f)));
        }
        read += got;
    }
    return read;
}

// Builds the value from `width` bytes, lowest first: 34 12 (hex) becomes 0x1234. `width` may be at
// most 8. Bytes beyond `width` stay zero, so a narrow signed value is not sign-extended here.
template <typename T> T readLittleEndian(const std::uint8_t* bytes, unsigned width) noexcept
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
        value |= std::uint64_t{bytes[i]} << (8 * i);
    T result;
    std::memcpy(&result, &value, sizeof(T));
    return result;
}

// WAV frames arrive as the file's raw bytes; `convert` turns the bytes of one
// sample into its float.
template <typename Convert> std::uint64_t readWavSamples(Codecs::WavDecoder& decoder, double* const* out, std::uint64_t frames,
                                                         unsigned sampleBytes, Convert convert)
{
    return readInPieces<std::uint8_t>(
        decoder.channels(), decoder.bytesPerFrame(), frames, out,
        [&](std::uint8_t* piece, std::uint64_t n) { return decoder.decode(piece, n); },
        [&](const std::uint8_t* piece, std::uint64_t i) { return convert(piece + i * sampleBytes); });
}

// The conversion table of the WAV layouts; any other layout reads no frame.
std::uint64_t readWav(Codecs::WavDecoder& decoder, double* const* out, std::uint64_t frames)
{
    auto const bits = decoder.bitsPerSample();
    auto const format = decoder.format();
    // Thrown inside the try block of loadImpulseResponse, so it surfaces as DecodeFailed.
    if (format != Codecs::WavDecoder::SampleFormat::Pcm && format != Codecs::WavDecoder::SampleFormat::Float)
        throw std::logic_error("UNREACHABLE: Unimplemented WAV format");
    unsigned const sampleBytes = bits / 8u;
    // Samples must be whole bytes and packed without padding. Stereo 24-bit data needs 6 bytes a
    // frame; if stored in 8, it is refused, because readWavSamples steps by `sampleBytes` from one
    // sample to the next.
    if (bits % 8 != 0 || decoder.bytesPerFrame() != decoder.channels() * sampleBytes)
        return 0;

    if (format == Codecs::WavDecoder::SampleFormat::Pcm)
    {
        switch (bits)
        {
        // 8-bit samples are unsigned with silence at 128: 255 gives 127 * 0.007874016, about 1.0,
        // and 0 gives about -1.008.
        case 8:
            return readWavSamples(decoder, out, frames, 1,
                                  [](const std::uint8_t* b)
                                  { return static_cast<float>(int{b[0]} - 128) * 0.007874016f; });
        case 16:
            return readWavSamples(decoder, out, frames, 2,
                                  [](const std::uint8_t* b)
                                  { return static_cast<float>(readLittleEndian<std::int16_t>(b, 2)) / 32767.0f; });
        case 24:
            return readWavSamples(decoder, out, frames, 3,
                                  [](const std::uint8_t* b)
                                  {
                                      // Shifting up by 8 puts the sign bit of the 24-bit value at
                                      // bit 31, and the shift back copies it down: FF FF FF
                                      // becomes 0xFFFFFF00, then -1.
                                      auto const value =
                                          static_cast<std::int32_t>(readLittleEndian<std::uint32_t>(b, 3) << 8) >> 8;
                                      return static_cast<float>(value) * 0x1p-23f;
                                  });
        case 32:
            return readWavSamples(decoder, out, frames, 4,
                                  [](const std::uint8_t* b)
                                  { return static_cast<float>(readLittleEndian<std::int32_t>(b, 4)) * 0x1p-31f; });
        default:
            return 0;
        }
    }
    switch (bits)
    {
    case 32:
        return readWavSamples(decoder, out, frames, 4,
                              [](const std::uint8_t* b) { return readLittleEndian<float>(b, 4); });
    case 64:
        return readWavSamples(decoder, out, frames, 8,
                              [](const std::uint8_t* b) { return static_cast<float>(readLittleEndian<double>(b, 8)); });
    default:
        return 0;
    }
}

// FLAC delivers signed 32-bit samples at a full scale of 2^31, whatever the depth.
std::uint64_t readFlac(Codecs::FlacDecoder& decoder, double* const* out, std::uint64_t frames)
{
    return readInPieces<std::int32_t>(
        decoder.channels(), decoder.channels(), frames, out,
        [&](std::int32_t* piece, std::uint64_t n) { return decoder.decode(piece, n); },
        [](const std::int32_t* piece, std::uint64_t i) { return static_cast<float>(piece[i]) * 0x1p-31f; });
}

// Common to both decoders. The header checks run first because the arrays are sized from the
// declared frame count, and the limit keeps a huge declared length from becoming a huge
// allocation.
template <typename Decoder, typename Read> ImpulseResponse decodeWith(Decoder& decoder, Read read)
{
    std::uint64_t const channels = decoder.channels();
    std::uint64_t const frames = decoder.frames();
    if (channels == 0 || channels > 2)
        return ImpulseResponse(Status::UnsupportedChannelCount);
    if (frames == 0)
        return ImpulseResponse(Status::NoAudio);
    if (frames > maxImpulseResponseFrames)
    {
        VESK_LOG_WARN << "impulse response declares " << frames << " frames, more than the " << maxImpulseResponseFrames
                      << " accepted";
        return ImpulseResponse(Status::DecodeFailed);
    }

    // Each sample goes through float (the conversion table's type) straight
    // into its channel's array, sized for the declared length.
    std::vector<std::shared_ptr<std::valarray<double>>> arrays;
    // Plain pointers into the heap arrays; they stay valid while `arrays` grows, since only the
    // shared pointers move. For mono, out[1] stays null and readInPieces does not touch it.
    std::array<double*, 2> out{};
    for (std::uint64_t k = 0; k < channels; ++k)
    {
        arrays.push_back(std::make_shared<std::valarray<double>>(frames));
        out[k] = std::begin(*arrays.back());
    }
    // Zero stands for an unsupported WAV layout as well as for a decoder that delivered nothing.
    auto const n = read(decoder, out.data(), frames);
    if (n == 0)
        return ImpulseResponse(Status::DecodeFailed);

    std::vector<ImpulseResponse::Channel> channelList;
    // `n` is the same for both channels, so they keep equal lengths. With 1000 frames declared and
    // 900 delivered, each array is replaced by a 900-element copy, built before the old one is
    // released.
    for (auto& array : arrays)
    {
        // Frames declared but not delivered are dropped.
        if (n < frames)
            array = std::make_shared<std::valarray<double>>(std::begin(*array), n);
        channelList.push_back(std::move(array));
    }
    return ImpulseResponse(std::move(channelList), static_cast<float>(decoder.samplerate()));
}
} // namespace

const char* ImpulseResponse::describe(Status status) noexcept
{
    // DecodeFailed has no case of its own and takes the default text, as would a status added
    // without one.
    switch (status)
    {
    case Status::Ok:
        return "ok";
    case Status::NoFileSelected:
        return "no response file selected";
    case Status::FileNotFound:
        return "response file not found";
    case Status::UnsupportedFormat:
        return "unsupported response format - expected .wav or .flac";
    case Status::UnsupportedChannelCount:
        return "only mono and stereo impulse responses are supported";
    case Status::NoAudio:
        return "response file contains no audio";
    default:
        return "could not decode the response file";
    }
}

// The order of the checks decides which status is reported: a missing `a.txt` gives
// UnsupportedFormat, since the extension is judged before the disk is looked at.
ImpulseResponse loadImpulseResponse(std::string_view uri, const EngineContext::PathResolver& resolvePath,
                                    const EngineContext::StreamOpener& openStream)
{
    if (uri.empty())
        return ImpulseResponse(Status::NoFileSelected);
    if (!resolvePath)
        return ImpulseResponse(Status::FileNotFound);

    boost::filesystem::path path;
    try
    {
        path = resolvePath(uri);
    }
    catch (const std::exception&)
    {
        return ImpulseResponse(Status::FileNotFound);
    }

    auto const container = containerOf(path);
    if (!container)
        return ImpulseResponse(Status::UnsupportedFormat);

    auto stream = openRegularFile(path, openStream);
    if (!stream)
        return ImpulseResponse(Status::FileNotFound);

    // Covers the decoder's constructor as well as the decoding. The result holds its own arrays,
    // so the decoder can end with this scope.
    try
    {
        if (*container == Container::Wav)
        {
            Codecs::WavDecoder decoder(std::move(*stream));
            return decodeWith(decoder, readWav);
        }
        Codecs::FlacDecoder decoder(std::move(*stream));
        return decodeWith(decoder, readFlac);
    }
    catch (const std::exception&)
    {
        return ImpulseResponse(Status::DecodeFailed);
    }
}
} // namespace Vesk::Engine
