/*
 * Checks the byte format between the plug-in and the view process, and the rule that tells the
 * app's own pages from foreign ones. `encodeFrame` writes a little-endian payload length, a kind
 * byte and length-prefixed fields; the length leaves out the kind byte, so the field "ab" gives 4
 * + 2 = 6. `FrameDecoder` takes the stream in chunks through `feed` and hands out finished frames
 * through `next`, and after one malformed frame it stays failed.
 */
#include "Frontend/ViewFrames.h"

#include <gtest/gtest.h>

namespace
{
using namespace Vesk::Frontend;
using namespace std::string_literals;

TEST(ViewFrames, FramesSurviveAnySplitOfTheStream)
{
    // Includes a frame without fields, an empty field, and bytes that are not text.
    const std::vector<std::pair<FrameKind, std::vector<std::string_view>>> sent = {
        {FrameKind::schemeRequest, {"7", "app://morvel.invalid/a.wav", "bytes=0-99"}},
        {FrameKind::scriptMessage, {"app://morvel.invalid/index.html", "{\"a\":\"\0%1%\"}"}},
        {FrameKind::loadFinished, {}},
        {FrameKind::schemeResponse, {"7", "", std::string_view("\0\xff", 2)}},
    };
    std::string stream;
    for (const auto& [kind, fields] : sent)
        stream += encodeFrame(kind, fields);
    // Exact layout of one frame: payload length, kind, then each field's length and bytes.
    EXPECT_EQ(encodeFrame(FrameKind::loadUrl, {"ab"}), "\x06\0\0\0\x12\x02\0\0\0ab"s);

    // With chunks of one byte every header and length is split; the last size delivers the whole
    // stream at once.
    for (const std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(7), stream.size()})
    {
        SCOPED_TRACE(chunk);
        FrameDecoder decoder;
        std::vector<Frame> received;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
        {
            ASSERT_TRUE(decoder.feed(std::string_view(stream).substr(at, chunk)));
            // One chunk may complete several frames, so the decoder is drained after each `feed`.
            while (auto frame = decoder.next())
                received.push_back(std::move(*frame));
        }
        ASSERT_EQ(received.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ(received[i].kind, sent[i].first);
            EXPECT_EQ(received[i].fields, std::vector<std::string>(sent[i].second.begin(), sent[i].second.end()));
        }
    }
}

TEST(ViewFrames, MalformedStreamsAreRefusedAndStayRefused)
{
    // The `s` suffix keeps the zero bytes, which would otherwise end the string. With the limit of
    // 256, "\x01\x01" reads as 257, one too many.
    const std::pair<const char*, std::string> rows[] = {
        // Refused from its header alone, before the announced bytes could arrive.
        {"length above the limit", "\xff\xff\xff\xff\x02"s},
        {"length just above the limit", "\x01\x01\0\0\x02"s},
        {"unknown kind", "\0\0\0\0\x09"s},
        {"kind zero", "\0\0\0\0\0"s},
        {"field longer than its payload", "\x05\0\0\0\x02\x09\0\0\0x"s},
        {"field length cut short", "\x02\0\0\0\x02\x01\0"s},
    };
    for (const auto& [what, bytes] : rows)
    {
        SCOPED_TRACE(what);
        FrameDecoder decoder(256);
        EXPECT_FALSE(decoder.feed(bytes));
        EXPECT_TRUE(decoder.failed());
        // A well-formed frame is refused too, since after a bad length there is no telling where
        // the next frame starts.
        EXPECT_FALSE(decoder.feed(encodeFrame(FrameKind::loadFinished, {})));
        EXPECT_FALSE(decoder.next());
    }
    FrameDecoder atLimit(256);
    // 4 length bytes and 252 characters make a payload of exactly 256, which is still accepted.
    EXPECT_TRUE(atLimit.feed(encodeFrame(FrameKind::evaluateScript, {std::string(252, 'x')})));
    EXPECT_TRUE(atLimit.next());
}

TEST(ViewFrames, OnlyTheOfflineHostOfTheAppSchemeIsOwnOrigin)
{
    // `nullopt` means the page is the app's own. The comparison is case-sensitive, and a foreign
    // origin is reported without path or query. An empty URI gives an empty origin, which still
    // counts as foreign.
    const std::pair<std::string_view, std::optional<std::string>> rows[] = {
        {"app://morvel.invalid/index.html", std::nullopt},
        {"app://morvel.invalid/some/route?x#y", std::nullopt},
        {"APP://morvel.invalid/index.html", "APP://morvel.invalid"},
        {"app://MORVEL.invalid/index.html", "app://MORVEL.invalid"},
        {"app://other.invalid/index.html", "app://other.invalid"},
        {"https://example.invalid/page?secret=1", "https://example.invalid"},
        {"file:///etc/passwd", "file://"},
        {"about:blank", "about://"},
        {"", ""},
    };
    for (const auto& [uri, origin] : rows)
        EXPECT_EQ(foreignOrigin(uri), origin) << uri;
}
} // namespace
