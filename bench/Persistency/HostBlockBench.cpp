// Reading host state blocks whose packed "UIJS" chunk is repeated, each copy
// inflating to far more than it is packed, with one and with sixteen copies:
//
//   ArrayThenBlanks/N:  the object {"page":"p"}, then N copies of " [", 256 MiB
//                       of blanks and "]" (the last parsed, each earlier one
//                       inflated only about as far as its first byte);
//   BlanksThenArray/N:  the object {"page":"p"}, then N copies of 256 MiB of
//                       blanks followed by "[]" (only the last is parsed; each
//                       earlier one must be inflated to its last byte to tell
//                       that it is no object);
//   OpenObject/N:       the object, N copies of "{" and 256 MiB of blanks whose
//                       stream never ends, then "[]";
//   BlanksThenOpen/N:   the object, N copies of 508 MiB of blanks and "{" whose
//                       stream never ends, then "[]".
//
// Each run reads the signed block with PluginChunk::Reader::read, loaded or
// refused ("refused" counts 1). "addedMiB" is the process's peak resident
// memory during the read above what it held before (VmHWM after resetting it
// through /proc/self/clear_refs, less VmRSS before). Goals: every block read or
// refused within 5 s, sixteen copies within 1.5x of one.

#include "Persistency/Testing/FixedSigningKeySource.h"

#include "Compression/Deflator.h"
#include "Persistency/Keys.h"
#include "Persistency/PluginChunk.h"
#include "Persistency/Riff.h"
#include "Persistency/SignedContent.h"

#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace P = Vesk::Persistency;
namespace Ids = P::Keys::PluginChunk;

constexpr std::size_t MiB = std::size_t{1} << 20;

/// A zlib stream of `head`, `blanks` spaces and `tail`; without its check
/// value when `unended`, so that inflating it never reaches the end.
std::string packedText(std::string_view head, std::size_t blanks, std::string_view tail, bool unended)
{
    std::ostringstream out;
    {
        Vesk::Compression::Deflator deflator(out, 9);
        deflator.write(head.data(), head.size());
        std::string const spaces(MiB, ' ');
        for (std::size_t left = blanks; left > 0; left -= std::min(left, spaces.size()))
            deflator.write(spaces.data(), std::min(left, spaces.size()));
        deflator.write(tail.data(), tail.size());
        deflator.flush();
    }
    auto text = std::move(out).str();
    if (unended)
        text.resize(text.size() - 4);
    return text;
}

/// A signed block: the object {"page":"p"}, `copies` times `copy`, the last
/// visuals copy `last` unless empty, and a small instrument.
std::string repeatedBlock(std::string const& copy, std::size_t copies, std::string const& last)
{
    auto const keySet = P::Keys::signingKeySource()->readKeySet();
    auto const jwk = P::SignedContent::extractKey(keySet.view(), P::Keys::pluginChunkKeyId);
    std::ostringstream out;
    P::RIFF::SignedRiffWriter writer(out, Ids::ChunkFormatIdentifier, Ids::ContentType, jwk.view());
    auto const add = [&](P::RIFF::FourCC const& id, std::string const& payload) {
        writer.addChunk(id, payload.data(), static_cast<std::uint32_t>(payload.size()));
    };
    add(Ids::VersionChunkId, R"({"format_version":1})");
    add(Ids::MetaChunkId, "null");
    add(Ids::VisualsChunkId, P::PluginChunk::detail::compressChunk(R"({"page":"p"})"));
    for (std::size_t i = 0; i < copies; ++i)
        add(Ids::VisualsChunkId, copy);
    if (!last.empty())
        add(Ids::VisualsChunkId, last);
    add(Ids::InstrumentChunkId,
        P::PluginChunk::detail::compressChunk(R"([{"domain":"content","version":2,"state":{}}])"));
    writer.finalize();
    return std::move(out).str();
}

/// A "kB" line of /proc/self/status, in bytes.
double statusBytes(std::string_view key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key))
            return std::stod(line.substr(key.size())) * 1024;
    return 0;
}

void readBlock(benchmark::State& state, std::string const& block)
{
    double added = 0;
    bool refused = false;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream("/proc/self/clear_refs") << "5";
        double const before = statusBytes("VmRSS:");
        state.ResumeTiming();
        std::istringstream in(block);
        try {
            benchmark::DoNotOptimize(P::PluginChunk::Reader::read(in));
        } catch (std::exception const&) {
            refused = true;
        }
        state.PauseTiming();
        added = std::max(added, statusBytes("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.counters["addedMiB"] = added / MiB;
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["blockKiB"] = static_cast<double>(block.size()) / 1024;
}

std::string const& closingArray()
{
    static std::string const text = P::PluginChunk::detail::compressChunk("[]");
    return text;
}

void ArrayThenBlanks(benchmark::State& state)
{
    static std::string const copy = packedText(" [", 256 * MiB, "]", false);
    readBlock(state, repeatedBlock(copy, static_cast<std::size_t>(state.range(0)), {}));
}

void BlanksThenArray(benchmark::State& state)
{
    static std::string const copy = packedText("", 256 * MiB, "[]", false);
    readBlock(state, repeatedBlock(copy, static_cast<std::size_t>(state.range(0)), {}));
}

void OpenObject(benchmark::State& state)
{
    static std::string const copy = packedText("{", 256 * MiB, "", true);
    readBlock(state, repeatedBlock(copy, static_cast<std::size_t>(state.range(0)), closingArray()));
}

void BlanksThenOpen(benchmark::State& state)
{
    static std::string const copy = packedText("", 508 * MiB, "{", true);
    readBlock(state, repeatedBlock(copy, static_cast<std::size_t>(state.range(0)), closingArray()));
}

#define COPIES Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
BENCHMARK(ArrayThenBlanks)->COPIES;
BENCHMARK(BlanksThenArray)->COPIES;
BENCHMARK(OpenObject)->COPIES;
BENCHMARK(BlanksThenOpen)->COPIES;

} // namespace

int main(int argc, char** argv)
{
    boost::log::core::get()->set_logging_enabled(false);
    static constexpr std::string_view ids[] = {P::Keys::pluginChunkKeyId};
    auto const keys = P::Keys::generateKeyDeployment(ids);
    P::Keys::installVerificationKeys(keys.verificationKeys);
    P::Keys::installSigningKeySource(std::make_shared<PersistencyTesting::FixedSigningKeySource>(keys.signingKeySet.view()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
