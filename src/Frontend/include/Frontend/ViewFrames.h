#pragma once

// The framing between the plug-in and its web-view process over their socket:
// each frame is a 4-byte little-endian payload length, one byte of kind, then
// the payload; a payload is a sequence of fields, each a 4-byte little-endian
// length and its bytes. A length above the limit is refused before anything is
// allocated, and a refused stream stays refused.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Frontend
{
// The fields of each kind, in order (numbers as decimal text).
enum class FrameKind : std::uint8_t
{
    // View process to plug-in.
    plugWindow = 1,   // X11 window id of the GtkPlug that holds the view
    schemeRequest,    // request id, URL, then the Range header's value when the request has one
    scriptMessage,    // URI of the main frame, then the body when it was a string
    newWindowRequest, // URL
    loadFinished,     // URI of the main frame
    // Plug-in to view process.
    schemeResponse = 16, // request id, status, body, then header name and value pairs
    evaluateScript,      // script text
    loadUrl,             // URL
    shutdown,            // none
    // Honoured only by the view process built for tests: shows HTML under a base URI.
    loadHtmlForTesting = 32, // HTML, base URI
};

bool isKnownFrameKind(std::uint8_t kind);

struct Frame
{
    FrameKind kind{};
    std::vector<std::string> fields;
};

// Larger than any scheme response the plug-in serves whole (a full sample file).
inline constexpr std::size_t maxFramePayloadBytes = std::size_t(1) << 30;

std::string encodeFrame(FrameKind kind, const std::vector<std::string_view>& fields);

// The bytes of a frame around one field that the caller sends itself (a body
// read piece by piece): before ends with that field's length, after holds the
// fields behind it. The text at fields[streamed] is not used.
struct FrameAroundField
{
    std::string before, after;
};
FrameAroundField encodeFrameAroundField(FrameKind kind, const std::vector<std::string_view>& fields,
                                        std::size_t streamed, std::size_t streamedSize);

class FrameDecoder
{
public:
    explicit FrameDecoder(std::size_t maxPayloadBytes = maxFramePayloadBytes) : maxPayloadBytes_(maxPayloadBytes) {}

    // Appends received bytes; false once the stream is malformed (an oversized
    // length, an unknown kind, fields that do not fill their payload exactly).
    bool feed(std::string_view bytes);
    // The next complete frame, in order of arrival.
    std::optional<Frame> next();
    bool failed() const { return failed_; }

private:
    void decodeAvailable();

    std::size_t maxPayloadBytes_;
    std::string pending_;
    std::deque<Frame> frames_;
    bool failed_ = false;
};

// Nothing for a main-frame URI of the scheme "app" on the offline host;
// otherwise the origin (scheme and host) to name in the warning.
std::optional<std::string> foreignOrigin(std::string_view mainFrameUri);
} // namespace Vesk::Frontend
