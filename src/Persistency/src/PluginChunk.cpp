#include "Persistency/PluginChunk.h"

#include "Persistency/Keys.h"
#include "Persistency/Riff.h"
#include "Persistency/SignedContent.h"

#include "Compression/Deflator.h"
#include "Compression/Inflator.h"
#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <streambuf>

namespace Vesk::Persistency::PluginChunk {

namespace json = boost::json;
namespace Access = ::Vesk::Json;
namespace Ids = Keys::PluginChunk;
using RIFF::ChunkReader;
using RIFF::ParseResult;

namespace {

/// A sink for the inflator that takes what is written in pieces (xsputn).
class PieceSink : public std::streambuf {
protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        char const byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }
};

[[noreturn]] void tooLarge() { throw std::length_error("inflated chunk too large"); }

/// Counts the bytes written to it and throws std::length_error once they would
/// pass the limit, so that inflating stops there.
class CappedSink : public PieceSink {
public:
    explicit CappedSink(std::size_t limit) : limit(limit) {}

protected:
    std::size_t count(std::streamsize pieceSize)
    {
        auto const bytes = static_cast<std::size_t>(pieceSize);
        if (bytes > limit - size)
            tooLarge();
        size += bytes;
        return bytes;
    }

private:
    std::size_t limit;
    std::size_t size = 0;
};

/// Collects bytes into a string up to a limit.
class CappedStringBuffer : public CappedSink {
public:
    using CappedSink::CappedSink;
    std::string take() { return std::move(bytes); }

protected:
    std::streamsize xsputn(char const* data, std::streamsize count) override
    {
        bytes.append(data, this->count(count));
        return count;
    }

private:
    std::string bytes;
};

constexpr std::string_view jsonBlanks = " \t\n\r";

/// Keeps the first byte written that is not JSON white space; the blanks
/// before it count against the limit as a collected text would.
class FirstNonBlankSink : public PieceSink {
public:
    explicit FirstNonBlankSink(std::size_t limit) : limit(limit) {}
    std::optional<char> byte;

protected:
    std::streamsize xsputn(char const* data, std::streamsize count) override
    {
        if (byte)
            return count;
        std::string_view const piece(data, static_cast<std::size_t>(count));
        auto const first = piece.find_first_not_of(jsonBlanks);
        if (std::min(first, piece.size()) > limit - blanks)
            tooLarge();
        if (first == std::string_view::npos)
            blanks += piece.size();
        else
            byte = piece[first];
        return count;
    }

private:
    std::size_t limit;
    std::size_t blanks = 0;
};

std::string readPayload(ChunkReader const& chunk)
{
    std::string payload(chunk.size, '\0');
    chunk.stream.read(payload.data(), chunk.size);
    return payload;
}

/// Refuses a packed chunk as a refusal inside the walk would be: RIFF::InvalidFile
/// with `message`; the cause (a size limit, say) goes to the log.
[[noreturn]] void refuseChunk(char const* message, std::exception const& cause)
{
    VESK_LOG_WARN << message << ": " << Access::errorText(cause);
    throw RIFF::InvalidFile(message);
}

/// Parses what is inflated into it as it comes, so that a chunk's text is
/// never held whole (a text of escapes can be many times its document). Its
/// bytes count against the limit as decompressChunk counts them; a JSON error
/// is kept for the end, since a stream that stops early counts as no text.
class ParsingSink : public CappedSink {
public:
    using CappedSink::CappedSink;

    /// The document; throws its JSON error.
    json::value finish()
    {
        boost::system::error_code error;
        auto value = parser.finish(error);
        if (error)
            throw boost::system::system_error(error);
        return value;
    }

protected:
    std::streamsize xsputn(char const* data, std::streamsize count) override
    {
        boost::system::error_code error;
        parser.write(data, this->count(count), error); // kept by the parser for finish
        return count;
    }

private:
    Access::DocumentParser parser;
};

/// The document of one zlib chunk, inflated straight into the parser; nothing
/// when the stream ends early (where decompressChunk gives an empty text).
/// Throws what decompressChunk and parseDocument throw.
std::optional<json::value> inflateDocument(std::string_view packed)
{
    ParsingSink sink(maxInflatedSize);
    std::ostream out(&sink);
    out.exceptions(std::ios::badbit); // lets the sink's length_error through
    Compression::Inflator inflator(out);
    if (!inflator.write(packed.data(), packed.size()))
        return std::nullopt;
    return sink.finish();
}

/// inflateDocument of a copy that counts, refusing a stream that ends early
/// as an empty text is refused.
json::value requiredDocument(std::string_view packed)
{
    auto value = inflateDocument(packed);
    if (!value)
        Access::fail(json::error::incomplete);
    return std::move(*value);
}

/// Inflates and parses one zlib chunk; any failure is `message`.
json::value inflatedJson(std::string const& payload, char const* message)
{
    try {
        return requiredDocument(payload);
    } catch (std::exception const& error) {
        refuseChunk(message, error);
    }
}

/// The first byte of the chunk's text that is not JSON white space, inflating
/// only about as far as that byte; nothing when the text is blank or the
/// stream ends first. The bytes it inflates are checked as decompressChunk
/// checks them (the cap included).
std::optional<char> firstNonBlankByte(std::string_view packed)
{
    FirstNonBlankSink sink(maxInflatedSize);
    std::ostream out(&sink);
    out.exceptions(std::ios::badbit); // lets the sink's length_error through
    Compression::Inflator inflator(out);
    // Pushed in small pieces, so that inflating stops soon after the byte: a
    // piece of deflate data inflates to at most about a thousand times its size.
    constexpr std::size_t piece = 64;
    for (std::size_t at = 0; at < packed.size() && !sink.byte; at += piece)
        if (inflator.write(packed.data() + at, std::min(piece, packed.size() - at)))
            break;
    return sink.byte;
}

/// Of the copies of an object chunk, the last whose value is an object. The
/// last copy is always parsed; an earlier one, reached only when every later
/// copy held another type, only when its text begins with "{" (any other
/// text cannot hold an object, so it could not count). Only as much of an
/// earlier copy is inflated as tells its first byte, unless that is "{".
std::optional<json::object> lastObject(std::vector<std::string> const& copies, char const* message)
{
    for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
        try {
            std::optional<json::value> value;
            if (copy == copies.rbegin())
                value = requiredDocument(*copy);
            else if (firstNonBlankByte(*copy) == '{')
                value = inflateDocument(*copy); // nothing for a stream that ends early
            if (auto* object = value ? value->if_object() : nullptr)
                return std::move(*object);
        } catch (std::exception const& error) {
            refuseChunk(message, error);
        }
    }
    return std::nullopt;
}

std::string compactText(json::value const& value) { return json::serialize(value); }

void addChunk(RIFF::RiffWriter& writer, RIFF::FourCC const& id, std::string_view payload)
{
    if (payload.size() > RIFF::maxFileSize)
        throw std::length_error("RIFF file too large");
    writer.addChunk(id, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

std::string archiveText(std::vector<StateElement> const& archive)
{
    std::ostringstream text;
    Persistency::Writer::writeArchive(text, archive);
    return std::move(text).str();
}

/// The "plugin-chunk-1" key of the user signing key set, as one private JWK text.
Keys::SecretText pluginChunkKey()
{
    auto const keySet = Keys::signingKeySource()->readKeySet();
    try {
        return SignedContent::extractKey(keySet.view(), Keys::pluginChunkKeyId);
    } catch (std::runtime_error const& error) {
        // The one refusal whose text differs for this key set's user.
        if (std::string_view(error.what()) == "no matching key found!")
            throw std::runtime_error("no plugin chunk signing key found!");
        throw;
    }
}

} // namespace

// ---- writing ----------------------------------------------------------------

void Writer::write(std::ostream& out, Content const& content)
{
    // Key set and key texts are wiped when they go, before any chunk is built.
    RIFF::SignedRiffWriter writer = [&] {
        auto const jwk = pluginChunkKey();
        return RIFF::SignedRiffWriter(out, Ids::ChunkFormatIdentifier, Ids::ContentType, jwk.view());
    }();

    addChunk(writer, Ids::VersionChunkId, R"({"format_version":1})");
    addChunk(writer, Ids::MetaChunkId,
             content.metadata ? compactText(json::value_from(*content.metadata)) : std::string("null"));
    if (content.patchContext)
        addChunk(writer, Ids::PatchMetaChunkId, detail::writePatchContext(*content.patchContext));
    addChunk(writer, Ids::VisualsChunkId, detail::compressChunk(compactText(content.visuals)));
    addChunk(writer, Ids::UiStateChunkId, detail::compressChunk(compactText(content.uiState)));
    addChunk(writer, Ids::InstrumentChunkId, detail::compressChunk(archiveText(content.archive)));
    writer.finalize();
}

// ---- reading ----------------------------------------------------------------

Content Reader::read(std::istream& in)
{
    std::optional<std::int64_t> version;
    RIFF::parse(in, Ids::ChunkFormatIdentifier, [&](ChunkReader const& chunk) {
        if (chunk.id != Ids::VersionChunkId)
            return ParseResult::Continue;
        auto const value = Json::loadFromString(readPayload(chunk));
        version = Access::asInt64(Access::at(Access::asObject(value), "format_version"));
        return ParseResult::Stop;
    });
    if (!version)
        throw std::runtime_error("No chunk version information found!");
    if (*version != 1)
        throw std::runtime_error("unknown chunk format!");
    return detail::parseChunk(in);
}

namespace detail {

RIFF::ParseResult ChunkDecoder::operator()(ChunkReader const& chunk)
{
    if (chunk.id == Ids::MetaChunkId) {
        // Exactly the payload's bytes: the text must not run on into the next chunk.
        auto const value = Json::loadFromString(readPayload(chunk));
        if (value.is_null())
            content.metadata.reset();
        else
            content.metadata = json::value_to<Instrument::Metadata>(value);
    } else if (chunk.id == Ids::PatchMetaChunkId) {
        if (auto context = readPatchContext(readPayload(chunk)))
            content.patchContext = std::move(context);
    } else if (chunk.id == Ids::VisualsChunkId) {
        visualsCopies.push_back(readPayload(chunk));
    } else if (chunk.id == Ids::UiStateChunkId) {
        uiStateCopies.push_back(readPayload(chunk));
    } else if (chunk.id == Ids::InstrumentChunkId) {
        instrumentCopy = readPayload(chunk);
    }
    return ParseResult::Continue;
}

Content ChunkDecoder::finish() &&
{
    // In the writer's chunk order, so that the first refusal is the one a walk
    // of a written block would meet first.
    auto visuals = lastObject(visualsCopies, "Invalid JSON in visuals chunk");
    if (auto uiState = lastObject(uiStateCopies, "Invalid JSON in visuals state"))
        content.uiState = std::move(*uiState);
    std::optional<json::value> instrument;
    if (instrumentCopy)
        instrument = inflatedJson(*instrumentCopy, "Invalid JSON in instrument chunk");
    if (!visuals)
        throw std::runtime_error("No UI information in plugin chunk!");
    if (!instrument)
        throw std::runtime_error("No instrument data in plugin chunk!");
    content.archive = Persistency::Reader::parseArchive(std::move(*instrument));
    content.visuals = std::move(*visuals);
    return std::move(content);
}

Content parseChunk(std::istream& in)
{
    auto const keys = Keys::verificationKeys();
    auto const key = keys->find(Keys::pluginChunkKeyId);
    ChunkDecoder decoder;
    RIFF::parse_secure(
        in, Ids::ChunkFormatIdentifier, [&decoder](ChunkReader const& chunk) { return decoder(chunk); },
        Ids::ContentType, key == keys->end() ? std::string_view() : std::string_view(key->second));
    return std::move(decoder).finish();
}

std::string decompressChunk(std::string_view data, std::size_t limit)
{
    CappedStringBuffer buffer(limit);
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit); // lets the buffer's length_error through
    Compression::Inflator inflator(out);
    if (!inflator.write(data.data(), data.size()))
        return {};
    return buffer.take();
}

std::string compressChunk(std::string_view text)
{
    std::ostringstream out;
    Compression::Deflator deflator(out, 9);
    deflator.write(text.data(), text.size());
    deflator.flush();
    return std::move(out).str();
}

std::string writePatchContext(Content::PatchContext const& context)
{
    return compactText(json::object{
        {"objectVersion", 1},
        {"patchId", context.patchId},
        {"patchName", context.patchName},
        {"isFactory", context.isFactory},
        {"creator", json::object{{"uid", context.creatorUid}, {"nickname", context.creatorNickname}}},
    });
}

std::optional<Content::PatchContext> readPatchContext(std::string_view text)
{
    try {
        auto const value = Json::loadFromString(text);
        auto const& object = Access::asObject(value);
        if (Access::asInt64(Access::at(object, "objectVersion")) != 1)
            return std::nullopt;
        auto const& creator = Access::asObject(Access::at(object, "creator"));
        Content::PatchContext context;
        context.patchName = Access::toString(Access::at(object, "patchName"));
        context.patchId = Access::toString(Access::at(object, "patchId"));
        context.creatorUid = Access::toString(Access::at(creator, "uid"));
        context.creatorNickname = Access::toString(Access::at(creator, "nickname"));
        context.isFactory = Access::asBool(Access::at(object, "isFactory"));
        return context;
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

} // namespace detail

} // namespace Vesk::Persistency::PluginChunk
