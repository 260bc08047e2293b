/*
 * Packs and unpacks the frames that pass between the editor and the web view process. A frame is a
 * four-byte payload length, one kind byte, and then the fields, each with its own four-byte
 * length. The two encoders build that layout, while FrameDecoder takes bytes in pieces of any size
 * through feed(), keeps an unfinished frame in pending_ and queues complete ones for next(). A
 * malformed frame fails the decoder for good, since the start of the following frame can no longer
 * be found. foreignOrigin() is separate and tells the app's own pages from others.
 */
#include "Frontend/ViewFrames.h"

#include "Frontend/WebAppResolver.h"

#include <boost/url/parse.hpp>

namespace Vesk::Frontend
{
namespace
{
constexpr std::size_t lengthBytes = 4, headerBytes = lengthBytes + 1;

// Lowest byte first: 258 becomes 02 01 00 00. Bits above the 32nd are dropped, so a length has to
// fit 32 bits.
void appendLength(std::string& out, std::size_t length)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((length >> shift) & 0xff);
}

std::uint32_t readLength(std::string_view bytes)
{
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i)
        length |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return length;
}

// An empty payload gives an empty list, not a failure; a length that runs past the end gives
// nullopt.
std::optional<std::vector<std::string>> decodeFields(std::string_view payload)
{
    std::vector<std::string> fields;
    while (!payload.empty())
    {
        if (payload.size() < lengthBytes)
            return std::nullopt;
        const auto length = readLength(payload);
        payload.remove_prefix(lengthBytes);
        if (length > payload.size())
            return std::nullopt;
        fields.emplace_back(payload.substr(0, length));
        payload.remove_prefix(length);
    }
    return fields;
}
} // namespace

// The ranges rest on the order of the enumerators: a new kind outside them makes the decoder fail
// the whole stream.
bool isKnownFrameKind(std::uint8_t kind)
{
    return (kind >= std::uint8_t(FrameKind::plugWindow) && kind <= std::uint8_t(FrameKind::loadFinished)) ||
           (kind >= std::uint8_t(FrameKind::schemeResponse) && kind <= std::uint8_t(FrameKind::shutdown)) ||
           kind == std::uint8_t(FrameKind::loadHtmlForTesting);
}

std::string encodeFrame(FrameKind kind, const std::vector<std::string_view>& fields)
{
    // The payload length leaves out the header: fields "ab" and "" count 4 + 2 + 4 + 0 = 10, in a
    // frame of 15 bytes.
    std::size_t payload = 0;
    for (const auto field : fields)
        payload += lengthBytes + field.size();
    std::string frame;
    frame.reserve(headerBytes + payload);
    appendLength(frame, payload);
    frame += static_cast<char>(kind);
    for (const auto field : fields)
    {
        appendLength(frame, field.size());
        frame += field;
    }
    return frame;
}

// The result equals encodeFrame's once the caller puts exactly streamedSize bytes between before
// and after; a different count would shift the frames that follow.
FrameAroundField encodeFrameAroundField(FrameKind kind, const std::vector<std::string_view>& fields,
                                        std::size_t streamed, std::size_t streamedSize)
{
    std::size_t payload = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
        payload += lengthBytes + (i == streamed ? streamedSize : fields[i].size());
    FrameAroundField frame;
    appendLength(frame.before, payload);
    frame.before += static_cast<char>(kind);
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        auto& out = i <= streamed ? frame.before : frame.after;
        if (i == streamed)
        {
            appendLength(out, streamedSize);
            continue;
        }
        appendLength(out, fields[i].size());
        out += fields[i];
    }
    return frame;
}

bool FrameDecoder::feed(std::string_view bytes)
{
    if (failed_)
        return false;
    pending_ += bytes;
    decodeAvailable();
    return !failed_;
}

void FrameDecoder::decodeAvailable()
{
    std::size_t at = 0;
    while (!failed_ && pending_.size() - at >= headerBytes)
    {
        const std::string_view rest(pending_.data() + at, pending_.size() - at);
        const auto length = readLength(rest);
        const auto kind = static_cast<std::uint8_t>(rest[lengthBytes]);
        // Checked from the header alone, so an oversized frame is refused before its payload is
        // collected.
        if (length > maxPayloadBytes_ || !isKnownFrameKind(kind))
        {
            failed_ = true;
            break;
        }
        if (rest.size() - headerBytes < length)
            break;
        auto fields = decodeFields(rest.substr(headerBytes, length));
        if (!fields)
        {
            failed_ = true;
            break;
        }
        frames_.push_back({FrameKind(kind), std::move(*fields)});
        at += headerBytes + length;
    }
    // Frames queued before the failure stay available to next(). Otherwise the consumed bytes go
    // in one erase and a partial frame waits for more input.
    if (failed_)
        pending_.clear();
    else
        pending_.erase(0, at);
}

std::optional<Frame> FrameDecoder::next()
{
    if (frames_.empty())
        return std::nullopt;
    auto frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

std::optional<std::string> foreignOrigin(std::string_view mainFrameUri)
{
    const auto parsed = boost::urls::parse_uri(mainFrameUri);
    if (!parsed)
        return std::string();
    if (parsed->scheme() == "app" && parsed->has_authority() && parsed->encoded_host() == offlineHost)
        return std::nullopt;
    std::string origin(parsed->scheme());
    origin += "://";
    origin += parsed->encoded_host();
    return origin;
}
} // namespace Vesk::Frontend
