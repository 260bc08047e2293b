/*
 * Checks how a request on the app scheme becomes a response and how that response is cut into one
 * frame for the view process. `OnePathLoader` answers the lookup with a fixed path or a thrown
 * failure, `get` passes it to `respondToSchemeRequest`, and the tests compare status, headers and
 * body or hand the response to `sendSchemeResponse` with `Sent` as the receiver. Status and
 * headers are settled when the response is made, while a file's body is read later, during
 * sending. The sparse-file and shrinking-file tests both rest on that gap.
 */
#include "Frontend/SchemeResponder.h"
#include "ResponseBody.h"
#include "Frontend/ViewFrames.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace Vesk::Frontend;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Log = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;

constexpr std::string_view tooLarge =
    "This resource is larger than one response may carry (1072693248 bytes); ask for a smaller byte range.";
constexpr std::string_view failed = "The editor could not read this resource.";

// Answers every URL with one path, or with what `fail` throws.
class OnePathLoader final : public CustomSchemeResourceLoader::NativeImpl
{
public:
    explicit OnePathLoader(std::filesystem::path path, std::function<void()> fail = {})
        : path_(std::move(path)), fail_(std::move(fail))
    {
    }
    UrlResolutionResponse resolveUrl(std::string_view) const override
    {
        // An empty `std::function` tests false, so without `fail` the path is returned; with it,
        // the throw comes before the path is looked at.
        if (fail_)
            fail_();
        return std::optional<boost::filesystem::path>(path_.string());
    }

private:
    std::filesystem::path path_;
    std::function<void()> fail_;
};

// The loader is a temporary that is gone once this returns, so the response must hold whatever it
// needs to read its body later. The URL is the same for every path and says nothing about the file
// behind it.
SchemeResponse get(const std::filesystem::path& path, std::optional<std::string_view> range = {})
{
    return respondToSchemeRequest(OnePathLoader(path), "app://morvel.invalid/user-resources/f.wav", range);
}

using Vesk::Frontend::Testing::bodyOf;

void expectText(const SchemeResponse& response, int status, std::string_view text)
{
    EXPECT_EQ(response.status, status);
    // Vector equality makes the order of the headers part of the check, not just their values.
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                         {"Cache-Control", "no-cache"},
                                         {"Content-Length", std::to_string(text.size())}}));
    EXPECT_EQ(bodyOf(response), text);
}

// Byte 1 is 131 and byte 7 is (917 + 1) & 0xff = 150. The `i / 7` term matters: without it the
// pattern would repeat every 256 bytes, and pieces starting at different multiples of 256 would
// look alike even if they were swapped. With it the period is 1792 bytes.
std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

void write(const std::filesystem::path& file, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are in the file before a test asks for them.
    std::ofstream(file, std::ios::binary) << bytes;
}

// A sparse file far larger than any machine's memory: only what is asked for is read.
TEST(SchemeResponder, ServesAHugeSparseFileFromTheFileInBoundedResponses)
{
    Morvel::Testing::TemporaryDirectory folder;
    const auto path = folder / "huge.wav";
    // 4 TiB, or 4398046511104 bytes. `ftruncate` sets that length without writing data, and only
    // the last four bytes are written, so the rest reads as zeros.
    constexpr unsigned long long size = 4ull << 40;
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
        ::close(fd);
    }
    const auto total = std::to_string(size);

    // The whole file, and ranges a response cannot carry, are refused before anything is read.
    expectText(get(path), 500, tooLarge);
    // Both ends of a range are inclusive, so 0 to `maxSchemeBodyBytes` is one byte more than the
    // cap.
    const auto overCap = "bytes=0-" + std::to_string(maxSchemeBodyBytes);
    expectText(get(path, overCap), 500, tooLarge);
    const auto everything = "bytes=0-" + std::to_string(size - 1);
    expectText(get(path, everything), 500, tooLarge);

    struct Row
    {
        unsigned long long first, last;
        std::string body;
    };
    // The last row straddles the end of the hole: the bytes at size - 6 and size - 5 are zeros,
    // and those at size - 4 and size - 3 are the "ta" of "tail".
    const Row rows[] = {
        {0, 99, std::string(100, '\0')},
        {size - 4, size - 1, "tail"},
        {size - 6, size - 3, std::string(2, '\0') + "ta"},
    };
    for (const auto& row : rows)
    {
        const auto range = "bytes=" + std::to_string(row.first) + "-" + std::to_string(row.last);
        SCOPED_TRACE(range);
        const auto response = get(path, range);
        EXPECT_EQ(response.status, 206);
        EXPECT_EQ(response.header("Content-Range"),
                  "bytes " + std::to_string(row.first) + "-" + std::to_string(row.last) + "/" + total);
        EXPECT_EQ(bodyOf(response), row.body);
    }

    // The largest range a response carries is accepted; its body is read only while it is sent.
    const auto atCap = get(path, "bytes=0-" + std::to_string(maxSchemeBodyBytes - 1));
    EXPECT_EQ(atCap.status, 206);
    EXPECT_EQ(atCap.bodySize(), maxSchemeBodyBytes);
    EXPECT_EQ(atCap.header("Content-Length"), std::to_string(maxSchemeBodyBytes));
}

// Opening a FIFO for reading waits for a writer; a served folder's FIFO (or a
// device) must get its 404 at once. Should the request wait all the same, the
// test opens the FIFO's other end itself so that it ends.
TEST(SchemeResponder, RefusesSpecialFilesWithoutWaiting)
{
    Morvel::Testing::TemporaryDirectory folder;
    const auto fifo = folder / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, folder / "link-to-pipe.wav");
    std::filesystem::create_symlink("/dev/zero", folder / "zero.wav");
    std::filesystem::create_directories(folder / "folder.wav");

    for (const auto* name : {"pipe.wav", "link-to-pipe.wav", "zero.wav", "folder.wav"})
    {
        SCOPED_TRACE(name);
        const auto path = folder / name;
        // The request runs on its own thread so that a blocked open can be noticed here; the
        // promise carries its status back.
        std::promise<int> status;
        auto answered = status.get_future();
        std::thread request([&] { status.set_value(get(path, "bytes=0-9").status); });
        if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the request waits on the special file";
            // With `O_NONBLOCK` this open cannot block in its turn: it fails if no reader has the
            // FIFO open, and otherwise releases the waiting one. Without it the `join` below could
            // hang the suite.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        request.join();
        EXPECT_EQ(answered.get(), 404);
    }
}

TEST(SchemeResponder, AFailingRequestGetsAnErrorResponseAndALogLine)
{
    // The three rows take different ways out: an ordinary exception, one from the allocator, and a
    // thrown `int`, which has no `what()` and is therefore logged as "unknown error".
    const std::pair<const char*, std::function<void()>> rows[] = {
        {"disk on fire", [] { throw std::runtime_error("disk on fire"); }},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }},
        {"unknown error", [] { throw 42; }},
    };
    for (const auto& [reason, fail] : rows)
    {
        SCOPED_TRACE(reason);
        // Made anew for each row, so the text compared below holds that row's line alone.
        const Log log;
        const OnePathLoader loader("/nonexistent", fail);
        expectText(respondToSchemeRequest(loader, "app://morvel.invalid/a.png", "bytes=0-9"), 500, failed);
        EXPECT_EQ(log.text(), std::string("ERROR: The app scheme could not answer app://morvel.invalid/a.png: ") +
                                  reason + "\n");
    }
}

// Everything handed to send, piece by piece.
struct Sent
{
    std::string bytes;
    std::size_t largestPiece = 0;
    // `pieces` is counted only while this hook is set; it receives the number including the piece
    // just taken.
    std::function<void(std::size_t piecesSoFar)> afterPiece;
    std::size_t pieces = 0;

    // The returned function keeps a pointer to this object, so the `Sent` must stay in place until
    // sending is over.
    std::function<bool(std::string_view)> sink()
    {
        return [this](std::string_view piece) {
            bytes += piece;
            largestPiece = std::max(largestPiece, piece.size());
            if (afterPiece)
                afterPiece(++pieces);
            return true;
        };
    }
};

// Lists the fields in wire order: id, status, body, then name and value of each header. The result
// only views its arguments; `status` is taken by reference because a view of a by-value copy would
// dangle on return.
std::vector<std::string_view> responseFields(std::string_view id, const std::string& status, std::string_view body,
                                             const Headers& headers)
{
    std::vector<std::string_view> fields{id, status, body};
    for (const auto& [name, value] : headers)
    {
        fields.push_back(name);
        fields.push_back(value);
    }
    return fields;
}

// The frame sent piece by piece is the one frame encodeFrame makes of the whole body.
TEST(SchemeResponder, SendsAFileInBoundedPiecesAsOneFrame)
{
    Morvel::Testing::TemporaryDirectory folder;
    // Three full pieces and a short one of 123 bytes, so both the loop over pieces and its
    // remainder are exercised.
    const auto content = patterned(3 * schemeBodyPieceBytes + 123);
    write(folder / "f.wav", content);

    for (const std::optional<std::string_view> range : {std::optional<std::string_view>(),
                                                        std::optional<std::string_view>("bytes=1000-600000")})
    {
        SCOPED_TRACE(range.value_or("whole"));
        const auto response = get(folder / "f.wav", range);
        // The range 1000-600000 includes both ends, which makes 600000 - 1000 + 1 = 599001 bytes.
        const auto body = range ? std::string_view(content).substr(1000, 599001) : std::string_view(content);
        Sent sent;
        ASSERT_TRUE(sendSchemeResponse("17", response, sent.sink()));
        EXPECT_LE(sent.largestPiece, schemeBodyPieceBytes);
        const auto status = std::to_string(response.status);
        EXPECT_EQ(sent.bytes, encodeFrame(FrameKind::schemeResponse, responseFields("17", status, body, response.headers)));
    }
}

TEST(SchemeResponder, AFileThatShrinksWhileItIsSentStillEndsItsFrame)
{
    Morvel::Testing::TemporaryDirectory folder;
    const auto content = patterned(2 * schemeBodyPieceBytes);
    write(folder / "f.wav", content);
    // The length is promised here, while the file is still whole; the file is cut only after
    // sending has begun.
    const auto response = get(folder / "f.wav");
    ASSERT_EQ(response.status, 200);

    const Log log;
    Sent sent;
    // The first piece is the frame's head; the second the file's first piece.
    sent.afterPiece = [&](std::size_t pieces) {
        if (pieces == 2)
            std::filesystem::resize_file(folder / "f.wav", 10);
    };
    ASSERT_TRUE(sendSchemeResponse("5", response, sent.sink()));
    // A second frame follows directly. Were the first one even a byte short of its announced
    // length, the decoder would take bytes of this one for it and `next` would not come out as
    // `loadUrl`.
    sent.bytes += encodeFrame(FrameKind::loadUrl, {"next"});

    FrameDecoder decoder;
    ASSERT_TRUE(decoder.feed(sent.bytes));
    const auto frame = decoder.next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->fields.size(), 3 + response.headers.size() * 2);
    // The first body piece was read before the cut to 10 bytes; the second finds nothing at its
    // offset and is made up of zeros.
    EXPECT_EQ(frame->fields[2], content.substr(0, schemeBodyPieceBytes) + std::string(schemeBodyPieceBytes, '\0'));
    const auto next = decoder.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind, FrameKind::loadUrl);
    EXPECT_EQ(log.text(), "ERROR: A file ended early while it was served; the rest of its response is zero bytes\n");
}

TEST(FrameAroundField, PutsTheFieldsAroundTheStreamedOne)
{
    const std::vector<std::string_view> fields{"a", "bc", "", "def"};
    // Streams each position in turn, so that `before` or `after` carries no other field at the
    // ends, and an empty field is replaced as well.
    for (std::size_t streamed = 0; streamed < fields.size(); ++streamed)
    {
        SCOPED_TRACE(streamed);
        auto withBody = fields;
        withBody[streamed] = "BODY!";
        auto placeholder = fields;
        placeholder[streamed] = "ignored text";
        // 5 is the length of "BODY!". The length has to be known beforehand because it goes into
        // `before`, ahead of the bytes themselves; the text at the streamed position is ignored.
        const auto frame = encodeFrameAroundField(FrameKind::evaluateScript, placeholder, streamed, 5);
        EXPECT_EQ(frame.before + "BODY!" + frame.after, encodeFrame(FrameKind::evaluateScript, withBody));
    }
}
} // namespace
