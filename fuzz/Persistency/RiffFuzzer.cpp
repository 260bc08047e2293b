// The first byte picks a reader, the rest is a host state block or RIFF file:
//   0  RIFF::parse with a callback that reads part of each payload and may stop;
//   1  RIFF::parse_secure under the seeds' public key;
//   2  PluginChunk::Reader::read with that key installed;
//   3  the chunk decoders of the block reader after the signature step, under
//      an inflation limit of 1 MiB for the block, so that inputs reach it fast.
// The seeds were signed by a key made for them and discarded: only its public
// half is here, so signed seeds pass the signature and reach the decoders.
// Exceptions are the readers' answers (every reader here reports by
// std::exception); crashes, leaks, undefined behaviour and a stream that is
// not left where it stood are the findings.

#include "Persistency/Keys.h"
#include "Persistency/PluginChunk.h"
#include "Persistency/Riff.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace {

namespace P = Vesk::Persistency;
namespace RIFF = Vesk::Persistency::RIFF;
namespace Ids = Vesk::Persistency::Keys::PluginChunk;

constexpr char const* seedKey =
    R"({"kid":"plugin-chunk-1","kty":"EC","crv":"P-521",)"
    R"("x":"AJCSYuMwhaFhglvUGuMywvpQruSWFwzuzC-lgoN2CMp-Cs5wjF9QMjdQEXW8JHXXibu1VS3tFRoedo1HWuOpm6Y6",)"
    R"("y":"AfeR24M0IWJiJXgTCGBStDVAGTkwqLUntuqHJ-9I1aiPNfsmKO0zIBJLsLdI9PgSa47c0kwR4TBWPwndAPzO3ej6"})";

void walk(std::istream& in)
{
    RIFF::parse(in, Ids::ChunkFormatIdentifier, [](RIFF::ChunkReader const& chunk) {
        // A part of the payload; a chunk whose payload starts with "S" ends the walk.
        std::string part(std::min<std::uint32_t>(chunk.size, 64), '\0');
        chunk.stream.read(part.data(), static_cast<std::streamsize>(part.size()));
        return !part.empty() && part[0] == 'S' ? RIFF::ParseResult::Stop : RIFF::ParseResult::Continue;
    });
}

void decode(std::istream& in)
{
    P::PluginChunk::detail::ChunkDecoder decoder(std::size_t{1} << 20);
    RIFF::parse(in, Ids::ChunkFormatIdentifier, [&decoder](RIFF::ChunkReader const& chunk) { return decoder(chunk); });
    (void)std::move(decoder).finish();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    boost::log::core::get()->set_logging_enabled(false);
    P::Keys::installVerificationKeys({{std::string(P::Keys::pluginChunkKeyId), seedKey}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::istringstream in(std::string(reinterpret_cast<char const*>(data) + 1, size - 1));
    in.seekg(0);
    try {
        switch (data[0] % 4) {
        case 0: walk(in); break;
        case 1:
            RIFF::parse_secure(
                in, Ids::ChunkFormatIdentifier, [](RIFF::ChunkReader const&) { return RIFF::ParseResult::Continue; },
                Ids::ContentType, seedKey);
            break;
        case 2: (void)P::PluginChunk::Reader::read(in); break;
        default: decode(in); break;
        }
    } catch (std::exception const&) {
    }
    // Every reader leaves the stream where it stood, whatever the input.
    in.clear();
    if (in.tellg() != 0)
        std::abort();
    return 0;
}
