#include "Persistency/PluginChunk.h"

#include "Persistency/DescriptorJson.h"
#include "Persistency/Keys.h"
#include "Persistency/Riff.h"
#include "Persistency/SignedContent.h"

#include "Compression/Deflator.h"
#include "Compression/InflatingReader.h"
#include "Engine/InstrumentLimits.h"
#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

namespace Vesk::Persistency::PluginChunk {

namespace json = boost::json;
namespace Access = ::Vesk::Json;
namespace Ids = Keys::PluginChunk;
using RIFF::ChunkReader;
using RIFF::ParseResult;

namespace {

[[noreturn]] void refuseSize(std::size_t limit)
{
    throw std::length_error("the block's packed chunks inflate to more than " + Engine::sizeText(limit));
}

/// The inflation of one block's packed chunks, held to one limit: every byte
/// inflated from any of them counts, blanks and copies that turn out not to
/// count included, so that the work of the whole block stays within it
/// however its chunks are repeated. They are inflated one after another into
/// one buffer, at the inflater's own rate.
class BlockInflation {
public:
    explicit BlockInflation(std::size_t limit) : limit(limit), left(limit) {}

    enum class End { Reached, InputRanOut, Stopped };

    /// Hands the text of `packed` to `take` piece by piece until `take`
    /// returns false, the stream ends or its input runs out first. Throws
    /// std::length_error once the block's chunks together pass the limit,
    /// and the inflater's errors.
    template <typename Take>
    End inflate(std::string_view packed, Take&& take)
    {
        Compression::InflatingReader reader(packed);
        for (;;) {
            // With the limit used up, one byte more tells whether the text goes on.
            auto const size = reader.read(buffer.get(), left == 0 ? 1 : std::min(left, bufferSize));
            if (size == 0)
                return reader.ended() ? End::Reached : End::InputRanOut;
            if (left == 0)
                refuseSize(limit);
            left -= size;
            if (!take(std::string_view(buffer.get(), size)))
                return End::Stopped;
        }
    }

private:
    static constexpr std::size_t bufferSize = std::size_t{64} << 10;
    std::size_t limit;
    std::size_t left;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
};
using End = BlockInflation::End;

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

// A chunk's text is parsed as it inflates, never held whole (a text of escapes
// can be many times its document). A JSON error is kept for the end, since a
// stream that stops early counts as no text.
void parsePiece(Access::DocumentParser& parser, std::string_view piece)
{
    boost::system::error_code error;
    parser.write(piece.data(), piece.size(), error); // kept by the parser for finish
}

json::value finishDocument(Access::DocumentParser& parser)
{
    boost::system::error_code error;
    auto value = parser.finish(error);
    if (error)
        throw boost::system::system_error(error);
    return value;
}

/// The document of a packed chunk, parsed by `parser`, refusing a stream that
/// ends early as an empty text is refused.
json::value requiredDocument(BlockInflation& inflation, std::string_view packed, Access::DocumentParser& parser)
{
    auto const parse = [&](std::string_view piece) {
        parsePiece(parser, piece);
        return true;
    };
    if (inflation.inflate(packed, parse) != End::Reached)
        Access::fail(json::error::incomplete);
    return finishDocument(parser);
}

json::value requiredDocument(BlockInflation& inflation, std::string_view packed)
{
    Access::DocumentParser parser;
    return requiredDocument(inflation, packed, parser);
}

/// Inflates and parses the instrument's chunk within the instrument's
/// document limit. A document past it is refused naming the value it stopped
/// in (PropertyTooLarge) when it stopped in one; any other failure is
/// RIFF::InvalidFile "Invalid JSON in instrument chunk".
json::value instrumentDocument(BlockInflation& inflation, std::string const& payload, std::size_t limit)
{
    constexpr char const* message = "Invalid JSON in instrument chunk";
    Access::DocumentParser parser({}, limit, {"moduleID", "instanceID", "propertyID"});
    try {
        return requiredDocument(inflation, payload, parser);
    } catch (boost::system::system_error const& error) {
        if (error.code() != Access::make_error_code(Access::DocumentError::too_large))
            refuseChunk(message, error);
        // The outermost of each: a value may hold ids of its own.
        std::string property, instance, module;
        for (auto const& [key, value] : parser.labels()) {
            auto& label = key == "propertyID" ? property : key == "instanceID" ? instance : module;
            if (label.empty())
                label = value;
        }
        if (property.empty())
            refuseChunk(message, error);
        VESK_LOG_WARN << message << ": " << Access::errorText(error);
        throw PropertyTooLarge(std::move(property), std::move(instance), std::move(module),
                               "the instrument's document would pass the " + Engine::sizeText(limit) +
                                   " one load may parse");
    } catch (std::exception const& error) {
        refuseChunk(message, error);
    }
}

/// The offset of the text's first byte that is not JSON white space, or its size.
std::size_t firstNonBlank(std::string_view text)
{
    // One comparison per byte: find_first_not_of looks each byte up in the set.
    auto const at = std::find_if(text.begin(), text.end(),
                                 [](char c) { return c != ' ' && c != '\n' && c != '\r' && c != '\t'; });
    return static_cast<std::size_t>(at - text.begin());
}

/// The document of an earlier copy whose text begins with "{"; nothing for
/// any other text (it cannot hold an object, so it could not count), and
/// nothing when the stream ends early. The copy is inflated once: only about
/// as far as its first non-blank byte, and on into the parser when that is "{".
std::optional<json::value> earlierObject(BlockInflation& inflation, std::string_view packed)
{
    std::optional<Access::DocumentParser> parser; // once the text began with "{"
    auto const end = inflation.inflate(packed, [&](std::string_view piece) {
        if (!parser) {
            auto const first = firstNonBlank(piece);
            if (first == piece.size())
                return true;
            if (piece[first] != '{')
                return false;
            parser.emplace();
            piece.remove_prefix(first);
        }
        parsePiece(*parser, piece);
        return true;
    });
    if (!parser || end != End::Reached)
        return std::nullopt;
    return finishDocument(*parser);
}

/// Of the copies of an object chunk, the last whose value is an object. The
/// last copy is always parsed; an earlier one, reached only when every later
/// copy held another type, only when its text begins with "{". A copy whose
/// packed bytes equal a later one's holds no object either: it is not
/// inflated again.
std::optional<json::object> lastObject(BlockInflation& inflation, std::vector<std::string> const& copies,
                                       char const* message)
{
    std::unordered_set<std::string_view> holdingNoObject;
    for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
        if (!holdingNoObject.insert(*copy).second)
            continue;
        try {
            auto value = copy == copies.rbegin() ? std::optional(requiredDocument(inflation, *copy))
                                                 : earlierObject(inflation, *copy);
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
    BlockInflation inflation(inflationLimit);
    auto visuals = lastObject(inflation, visualsCopies, "Invalid JSON in visuals chunk");
    if (auto uiState = lastObject(inflation, uiStateCopies, "Invalid JSON in visuals state"))
        content.uiState = std::move(*uiState);
    std::optional<json::value> instrument;
    if (instrumentCopy)
        instrument = instrumentDocument(inflation, *instrumentCopy, documentLimit);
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
    std::string text;
    BlockInflation inflation(limit);
    auto const collect = [&](std::string_view piece) {
        text.append(piece);
        return true;
    };
    if (inflation.inflate(data, collect) != End::Reached)
        return {};
    return text;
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
