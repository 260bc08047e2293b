#pragma once

// The host state block: a signed RIFF of form type "PCnk" carrying the loaded
// instrument's state archive, its metadata, the patch it came from and the web
// UI's two JSON objects. The three large chunks are zlib streams.
//
// Writing signs with the "plugin-chunk-1" key of the user signing key set;
// reading verifies with the installed verification key of that id. A verified
// block is still untrusted input: the user key is shared by every installation.

#include "Engine/InstrumentLimits.h"
#include "Persistency/InstrumentContainer.h"
#include "Persistency/Riff.h"
#include "Persistency/StateArchive.h"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Persistency {

namespace Keys::PluginChunk {
inline constexpr std::array<char, 4> ChunkFormatIdentifier{'P', 'C', 'n', 'k'};
inline constexpr std::array<char, 4> VersionChunkId{'V', 'E', 'R', 'S'};
inline constexpr std::array<char, 4> MetaChunkId{'M', 'E', 'T', 'A'};
inline constexpr std::array<char, 4> PatchMetaChunkId{'P', 't', 'c', 'M'};
inline constexpr std::array<char, 4> VisualsChunkId{'U', 'I', 'J', 'S'};
inline constexpr std::array<char, 4> UiStateChunkId{'U', 'I', 'S', 't'};
inline constexpr std::array<char, 4> InstrumentChunkId{'I', 'N', 'S', 'T'};

inline constexpr std::string_view ContentType = "application/vnd.morvel-plugin-chunk";
} // namespace Keys::PluginChunk

namespace PluginChunk {

/// The packed chunks of one block together inflate to at most this: every
/// chunk and every copy of one counts, its blanks included, as far as it is
/// inflated. A block whose chunks pass it is refused as malformed.
inline constexpr std::size_t maxInflatedSize = std::size_t{512} << 20;

struct Content {
    struct PatchContext {
        std::string patchName;
        std::string patchId;
        std::string creatorUid;
        std::string creatorNickname;
        bool isFactory = false;
        friend bool operator==(PatchContext const&, PatchContext const&) = default;
    };

    std::vector<StateElement> archive;
    boost::json::object visuals;
    std::optional<Instrument::Metadata> metadata;
    std::optional<PatchContext> patchContext;
    boost::json::object uiState;
};

struct Writer {
    /// Writes one complete block, or nothing when a step fails: the signing
    /// key set's errors ("not a keyset!", "no plugin chunk signing key
    /// found!", those of the key source and of loading the key) pass through.
    static void write(std::ostream& out, Content const& content);
};

struct Reader {
    /// Reads the block at the stream's position and leaves the stream there.
    /// A "VERS" other than 1 is refused before the signature is looked at.
    static Content read(std::istream& in);
};

namespace detail {
/// Reads the chunks of a block as a walk delivers them (the signature already
/// checked), then builds the content. Ids it does not know are skipped; of a
/// repeated id, the last one read successfully counts. The packed chunks are
/// only collected during the walk and inflated in finish(), where only the
/// copy that counts is parsed: the last "INST", and the last "UIJS" and
/// "UISt" whose text is an object (a copy whose text begins otherwise is
/// skipped unparsed, inflated only about as far as its first non-blank byte;
/// it could not count). All that finish() inflates counts against one
/// `inflationLimit`.
class ChunkDecoder {
public:
    explicit ChunkDecoder(std::size_t inflationLimit = maxInflatedSize,
                          std::size_t documentLimit = Engine::InstrumentLimits::documentBytes)
        : inflationLimit(inflationLimit), documentLimit(documentLimit)
    {
    }
    RIFF::ParseResult operator()(RIFF::ChunkReader const& chunk);
    /// Throws RIFF::InvalidFile for a packed chunk that counts but cannot be
    /// inflated or parsed, and for the chunk being inflated when the limit is
    /// passed (the log says so); PropertyTooLarge, naming the value, for an
    /// instrument whose document passes `documentLimit` inside a property's
    /// value (RIFF::InvalidFile elsewhere); then "No UI information in plugin
    /// chunk!", "No instrument data in plugin chunk!" and the archive reader's
    /// errors.
    Content finish() &&;

private:
    std::size_t inflationLimit;
    std::size_t documentLimit;
    Content content;
    std::vector<std::string> visualsCopies; ///< packed payloads, in block order
    std::vector<std::string> uiStateCopies;
    std::optional<std::string> instrumentCopy; ///< the last packed payload
};

/// The verifying pass of Reader::read.
Content parseChunk(std::istream& in);
/// The inflated bytes; empty when the stream ends early. Throws
/// std::length_error past `limit`, and the decompressor's errors.
std::string decompressChunk(std::string_view data, std::size_t limit = maxInflatedSize);
/// A level-9 zlib stream of the text.
std::string compressChunk(std::string_view text);

std::string writePatchContext(Content::PatchContext const& context);
/// Empty for anything but a complete object of "objectVersion" 1.
std::optional<Content::PatchContext> readPatchContext(std::string_view text);
} // namespace detail

} // namespace PluginChunk
} // namespace Vesk::Persistency
