#include "Engine/Modules/Convolution/ImpulseResponse.h"

#include "Codecs/FlacDecoder.h"
#include "Codecs/WavDecoder.h"
#include "Logging/Logging.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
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

template <typename T> T readLittleEndian(const std::uint8_t* bytes, unsigned width) noexcept
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
        value |= std::uint64_t{bytes[i]} << (8 * i);
    T result;
    std::memcpy(&result, &value, sizeof(T));
    return result;
}

// One WAV sample, in the file's layout, as a float; the layouts are those the
// table of supported formats accepts.
using WavSampleReader = float (*)(const std::uint8_t*) noexcept;

WavSampleReader wavSampleReader(Codecs::WavDecoder::SampleFormat format, std::uint16_t bits)
{
    if (format == Codecs::WavDecoder::SampleFormat::Pcm)
    {
        switch (bits)
        {
        case 8:
            return [](const std::uint8_t* b) noexcept { return static_cast<float>(int{b[0]} - 128) * 0.007874016f; };
        case 16:
            return [](const std::uint8_t* b) noexcept {
                return static_cast<float>(readLittleEndian<std::int16_t>(b, 2)) / 32767.0f;
            };
        case 24:
            return [](const std::uint8_t* b) noexcept {
                auto const raw = readLittleEndian<std::uint32_t>(b, 3);
                auto const value = static_cast<std::int32_t>(raw << 8) >> 8; // sign-extended
                return static_cast<float>(value) * 0x1p-23f;
            };
        case 32:
            return [](const std::uint8_t* b) noexcept {
                return static_cast<float>(readLittleEndian<std::int32_t>(b, 4)) * 0x1p-31f;
            };
        default:
            return nullptr;
        }
    }
    if (format == Codecs::WavDecoder::SampleFormat::Float)
    {
        switch (bits)
        {
        case 32:
            return [](const std::uint8_t* b) noexcept { return readLittleEndian<float>(b, 4); };
        case 64:
            return [](const std::uint8_t* b) noexcept { return static_cast<float>(readLittleEndian<double>(b, 8)); };
        default:
            return nullptr;
        }
    }
    throw std::logic_error("UNREACHABLE: Unimplemented WAV format");
}

// Reads up to `frames` frames into `out` (interleaved floats) and returns the
// number of frames delivered.
std::uint64_t readWav(Codecs::WavDecoder& decoder, float* out, std::uint64_t frames)
{
    auto const channels = decoder.channels();
    auto const bits = decoder.bitsPerSample();
    auto const reader = wavSampleReader(decoder.format(), bits);
    auto const sampleBytes = bits / 8u;
    if (reader == nullptr || decoder.bytesPerFrame() != channels * sampleBytes)
        return 0;

    std::vector<std::uint8_t> piece(pieceFrames * decoder.bytesPerFrame());
    std::uint64_t read = 0;
    while (read < frames)
    {
        auto const wanted = std::min(pieceFrames, frames - read);
        auto const got = std::min(wanted, decoder.decode(piece.data(), wanted));
        if (got == 0)
            break;
        auto const samples = got * channels;
        for (std::uint64_t i = 0; i < samples; ++i)
            out[read * channels + i] = reader(piece.data() + i * sampleBytes);
        read += got;
    }
    return read;
}

std::uint64_t readFlac(Codecs::FlacDecoder& decoder, float* out, std::uint64_t frames)
{
    auto const channels = decoder.channels();
    std::vector<std::int32_t> piece(pieceFrames * channels);
    std::uint64_t read = 0;
    while (read < frames)
    {
        auto const wanted = std::min(pieceFrames, frames - read);
        auto const got = std::min(wanted, decoder.decode(piece.data(), wanted));
        if (got == 0)
            break;
        auto const samples = got * channels;
        for (std::uint64_t i = 0; i < samples; ++i)
            out[read * channels + i] = static_cast<float>(piece[i]) * 0x1p-31f;
        read += got;
    }
    return read;
}

template <typename Decoder, typename Read>
ImpulseResponse decodeWith(Decoder& decoder, Read read)
{
    std::uint64_t const channels = decoder.channels();
    std::uint64_t const frames = decoder.frames();
    if (channels == 0 || channels > 2)
        return ImpulseResponse(Status::UnsupportedChannelCount);
    if (frames == 0)
        return ImpulseResponse(Status::NoAudio);
    if (frames > maxImpulseResponseFrames)
    {
        VESK_LOG_WARN << "impulse response declares " << frames << " frames, more than the "
                      << maxImpulseResponseFrames << " accepted";
        return ImpulseResponse(Status::DecodeFailed);
    }

    std::vector<float> interleaved(frames * channels, 0.0f);
    auto const n = read(decoder, interleaved.data(), frames);
    if (n == 0)
        return ImpulseResponse(Status::DecodeFailed);

    std::vector<ImpulseResponse::Channel> arrays;
    arrays.reserve(channels);
    for (std::uint64_t k = 0; k < channels; ++k)
    {
        auto array = std::make_shared<std::valarray<double>>(n);
        for (std::uint64_t i = 0; i < n; ++i)
            (*array)[i] = interleaved[i * channels + k];
        arrays.push_back(std::move(array));
    }
    return ImpulseResponse(std::move(arrays), static_cast<float>(decoder.samplerate()));
}
} // namespace

const char* ImpulseResponse::describe(Status status) noexcept
{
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
