// Signing and verifying, ours against OpenSSL 3 over the same signing input.
//
//   Sign/Verify:        a detached unencoded-payload ES512 signature (P-521,
//                       SHA-512) of payloads of 1 KiB, 1 MiB and 10 MiB;
//   OpenSslSign/Verify: EVP_DigestSign / EVP_DigestVerify with SHA-512 on a
//                       P-521 key over the same bytes (the library under
//                       python3-jwcrypto).
//
// The verification key is loaded and validated once, as a reader keeping one
// key per key id would (goal: 1.2x at every size).
//
// The host state block of a real engine core holding 300 signal and noise generators
// (BlockWrite/BlockRead "Engine" rows), and of an instrument with about 10 MB of archive text
// (300 synthetic instances, each with 50 parameters and a 30 KB JSON
// property like a sample map), written and read:
//   BlockWrite/BlockRead: PluginChunk::Writer::write and Reader::read;
//   PlainWrite/PlainRead: the same work with the reference libraries:
//                         boost::json serialise and parse, zlib compress2
//                         and uncompress at level 9, OpenSSL sign and verify.
// Goals: 1.3x for writing, 1.5x for reading the real engine's block (1.3x
// for the synthetic one); zlib level 6 against level 9 (time and size) for
// the record.
//
// Times are the fastest of three repetitions; the ratios are printed at the end.

#include "Persistency/Testing/FixedSigningKeySource.h"
#include "Persistency/Testing/RealEngine.h"

#include "Persistency/Keys.h"
#include "Persistency/PluginChunk.h"

#include "Crypto/EcKey.h"
#include "Crypto/RFC7797.h"
#include "Crypto/UrlBase64.h"

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/log/core.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <zlib.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace Crypto = Vesk::Crypto;

// Times our signing, verifying and state block code against the same kind of work done directly
// with OpenSSL, zlib and boost.json. Payloads, keys and block contents are built once, on first
// use, and kept in function-local statics that the rows share. main installs the block keys and
// builds both contents before it starts the benchmarks. FastestReporter then keeps the lowest time
// of each row under a name made of function and arguments, and printRatios pairs the rows by
// exactly those names, so the names in main's tables must follow the registrations.
std::string const& payload(std::size_t size)
{
    static std::map<std::size_t, std::string> payloads;
    // The first call for a size creates an empty string here and fills it below. Adding other
    // sizes later does not move it, so references handed out earlier stay valid.
    auto& text = payloads[size];
    if (text.empty()) {
        text.resize(size);
        // The text is the same in every run. The i / 13 term shifts the letters, which would
        // otherwise repeat every 26 bytes: index 0 gives 'a', but index 26 gives 'c'.
        for (std::size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>('a' + (i * 7919 + i / 13) % 26);
    }
    return text;
}

Crypto::PrivateEcKey const& ourKey()
{
    // Generated afresh in each process and then reused, so key generation is paid once and not per
    // signature.
    static auto const key = [] {
        auto jwk = Crypto::PrivateEcKey::generateRandom(Crypto::ES512).serializeJwk();
        // Position 1 is just behind the opening brace, so the new member comes first and its
        // trailing comma joins it to the members already there.
        jwk.insert(1, R"("kid":"bench-key",)");
        return Crypto::PrivateEcKey::loadFromJWK(jwk, Crypto::ES512);
    }();
    return key;
}

boost::json::object const header{{"cty", "application/vnd.morvel-json-inst-cnt"}};

std::string ourSignature(std::string const& bytes)
{
    std::ostringstream out;
    Crypto::RFC7797::serialize_unencoded(out, header, ourKey(), bytes);
    // Calling str on an rvalue stream lets C++20 move the text out instead of copying it.
    return std::move(out).str();
}

void Sign(benchmark::State& state)
{
    auto const& bytes = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ourSignature(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Verify(benchmark::State& state)
{
    auto const& bytes = payload(static_cast<std::size_t>(state.range(0)));
    // Signature and public key are made ahead of the loop, which leaves only the verification
    // timed.
    auto const jws = ourSignature(bytes);
    auto const publicKey = ourKey().makePublicKey();
    for (auto _ : state)
        Crypto::RFC7797::verify_unencoded(jws, bytes, publicKey);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// ---- OpenSSL 3 --------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// With this deleter the context is also freed when openSslSignature throws or a verifying
// benchmark returns early.
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using OpenSslKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

EVP_PKEY* openSslKey()
{
    // The static keeps ownership for the whole run; callers borrow the raw pointer and must not
    // free it. This key is unrelated to ourKey and shares only its curve.
    static OpenSslKey const key(EVP_EC_gen("P-521"));
    if (!key)
        throw std::runtime_error("EVP_EC_gen failed");
    return key.get();
}

/// The RFC 7797 signing input as our signer builds it: encoded header, ".", payload.
std::string signingInput(std::string const& bytes)
{
    auto const headerText = boost::json::serialize(header);
    return Crypto::toUrlBase64(headerText.data(), headerText.size()) + "." + bytes;
}

std::vector<unsigned char> openSslSignature(std::string const& input)
{
    DigestContext context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // The second call passes no signature buffer, so it only asks for the largest possible length
    // and leaves the context ready for the real signing below. For P-521 that is 139 bytes.
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha512(), nullptr, openSslKey()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, nullptr, 0) != 1)
        throw std::runtime_error("EVP_DigestSign failed");
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<unsigned char const*>(input.data()), input.size()) != 1)
        throw std::runtime_error("EVP_DigestSign failed");
    // An ECDSA signature in DER form varies in length, because its two integers drop leading zero
    // bytes. The real call stores the true length, and the spare bytes are cut off here.
    signature.resize(length);
    return signature;
}

void OpenSslSign(benchmark::State& state)
{
    // Header and payload are joined once, outside the loop, so the row times OpenSSL's signing
    // without the encoding of the header.
    auto const input = signingInput(payload(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(openSslSignature(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (input.size())));
}

void OpenSslVerify(benchmark::State& state)
{
    auto const input = signingInput(payload(static_cast<std::size_t>(state.range(0))));
    auto const signature = openSslSignature(input);
    for (auto _ : state) {
        // Each verification starts from a new context, so its allocation and set-up belong to the
        // measured time.
        DigestContext context(EVP_MD_CTX_new());
        if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha512(), nullptr, openSslKey()) != 1 ||
            EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                             reinterpret_cast<unsigned char const*>(input.data()), input.size()) != 1) {
            // A run marked this way is left out by FastestReporter, so a failed verification
            // cannot show up as a fast time.
            state.SkipWithError("OpenSSL refused its own signature");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (input.size())));
}

// ---- the host state block --------------------------------------------------

namespace P = Vesk::Persistency;
namespace json = boost::json;

/// MIDI input -> 300 signal generators -> audio output, in a real engine core.
P::PluginChunk::Content const& engineContent()
{
    static P::PluginChunk::Content const content = [] {
        using Type = Vesk::Engine::Commands::GridChange::Vertex::Type;
        PersistencyTesting::Engine engine;
        Vesk::Engine::Commands::GridChange change;
        change.vertices = {gridVertex(Type::Io, PersistencyTesting::midiIn, "Io/MidiIn"),
                           gridVertex(Type::Io, PersistencyTesting::audioOut, "Io/AudioOut")};
        // Odd numbers become signal generators and even ones noise generators, 150 of each, all
        // fed from the one MIDI input and mixed into the one audio output.
        for (int i = 0; i < 300; ++i) {
            auto const id = "tone-" + std::to_string(i);
            change.vertices.push_back(
                gridVertex(Type::NewInstance, id, i % 2 ? "Instrument/SignalGenerator" : "Instrument/NoiseGenerator"));
            change.edges.midi.push_back({PersistencyTesting::midiIn, id, "MO1", "MI1"});
            change.edges.audio.push_back({id, PersistencyTesting::audioOut, "AO1", "AI1"});
        }
        engine.core.onChangeModuleGraph(change, {});
        engine.settle();
        P::PluginChunk::Content c;
        c.archive = engine.archive();
        // The 300 generators and the two Io vertices make 302. An instrument that was only partly
        // built would give a smaller archive and flattering times, so it stops the run.
        if (engine.core.getInstantiatedModules().size() != 302 || engine.errors->count != 0)
            throw std::runtime_error("the engine instrument was not built");
        c.visuals = json::object{{"page", "performance"}};
        return c;
    }();
    return content;
}

P::PluginChunk::Content const& syntheticContent()
{
    static P::PluginChunk::Content const content = [] {
        P::PluginChunk::Content c;
        json::array instances;
        for (int i = 0; i < 300; ++i) {
            json::array parameters;
            // The values run from 0 to 14.999 without a repeat across instances: instance 2,
            // parameter 5 gets 0.001 * 105 = 0.105.
            for (int p = 0; p < 50; ++p)
                parameters.push_back(json::object{{"id", "param-" + std::to_string(p)},
                                                  {"type", "float"},
                                                  {"value", 0.001 * (i * 50 + p)},
                                                  {"display", std::to_string(p) + " dB"}});
            json::array zones;
            // The 400 zones give the instance its bulk. Both keys wrap at 128, so zone 126 has low
            // 126 and high 1; the numbers are filler and low may exceed high.
            for (int z = 0; z < 400; ++z)
                zones.push_back(json::object{{"file", "samples/zone-" + std::to_string(i) + "-" + std::to_string(z) + ".flac"},
                                             {"low", z % 128},
                                             {"high", (z + 3) % 128},
                                             {"gain", -0.5 * z}});
            instances.push_back(json::object{{"instanceID", "instance-" + std::to_string(i)},
                                             {"moduleID", i % 2 ? "Instrument/SignalGenerator" : "Instrument/Noise"},
                                             {"parameters", std::move(parameters)},
                                             {"properties", json::object{{"sampleMap", std::move(zones)}}}});
        }
        c.archive = {{"content", 2, json::object{{"version", 2}, {"softwareVersion", "bench"}}},
                     {"instances", 3, json::object{{"instances", std::move(instances)}}}};
        // Fills the UI state as well, which the real engine's content leaves at its default.
        c.visuals = json::object{{"page", "performance"}, {"zoom", 1.5}};
        c.uiState = json::object{{"tab", "mixer"}};
        return c;
    }();
    return content;
}

void installBlockKeys()
{
    static constexpr std::string_view ids[] = {P::Keys::pluginChunkKeyId};
    // Verification keys and signing source come from one deployment, so blocks written in this
    // process can be verified when they are read back.
    auto deployment = P::Keys::generateKeyDeployment(ids);
    P::Keys::installVerificationKeys(deployment.verificationKeys);
    P::Keys::installSigningKeySource(
        std::make_shared<PersistencyTesting::FixedSigningKeySource>(deployment.signingKeySet.view()));
}

/// Argument 0: the real engine's instrument; 1: the synthetic 10 MB one.
P::PluginChunk::Content const& blockContent(benchmark::State const& state)
{
    return state.range(0) == 0 ? engineContent() : syntheticContent();
}

std::string ourBlock(P::PluginChunk::Content const& content)
{
    std::ostringstream out;
    P::PluginChunk::Writer::write(out, content);
    return std::move(out).str();
}

void BlockWrite(benchmark::State& state)
{
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = ourBlock(blockContent(state)).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BlockRead(benchmark::State& state)
{
    auto const block = ourBlock(blockContent(state));
    for (auto _ : state) {
        // Reading uses up the stream, so each iteration needs a new one; the copy of the block
        // into it is part of the time.
        std::istringstream in(block);
        benchmark::DoNotOptimize(P::PluginChunk::Reader::read(in));
    }
    state.counters["bytes"] = static_cast<double>(block.size());
}

std::string zlibPacked(std::string const& text, int level)
{
    // compressBound gives the worst case for this input size, so compress2 cannot run out of room
    // even on text that does not shrink. It then sets length to the bytes really used.
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::string packed(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<Bytef const*>(text.data()),
                  static_cast<uLong>(text.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    packed.resize(length);
    return packed;
}

std::string zlibUnpacked(std::string const& packed, std::size_t size)
{
    // A zlib stream does not carry its unpacked size, so the caller has to supply it. With too
    // small a size uncompress fails, and this function throws.
    std::string text(size, '\0');
    uLongf length = static_cast<uLongf>(size);
    if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length, reinterpret_cast<Bytef const*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK)
        throw std::runtime_error("uncompress failed");
    text.resize(length);
    return text;
}

/// The reference pipeline's block: the three texts packed, then signed as one.
struct PlainBlock {
    std::vector<std::string> packed;
    // The unpacked length of the text at the same index in packed; PlainRead needs it to size its
    // buffers.
    std::vector<std::size_t> sizes;
    std::vector<unsigned char> signature;
};

/// The archive as one boost.json value, built once: the reference only serialises it.
json::value const& archiveValue(P::PluginChunk::Content const& content)
{
    // Keyed by address, which works because both contents are statics that live until the program
    // ends. A null value marks one not converted yet.
    static std::map<P::PluginChunk::Content const*, json::value> values;
    auto& value = values[&content];
    if (value.is_null())
        value = json::value_from(content.archive);
    return value;
}

PlainBlock plainBlock(P::PluginChunk::Content const& c, int level)
{
    PlainBlock block;
    // The order is archive, visuals, UI state. PlainRead joins the packed texts in this same
    // order, as the signature would not match otherwise.
    for (auto const& text : {json::serialize(archiveValue(c)), json::serialize(c.visuals), json::serialize(c.uiState)}) {
        block.sizes.push_back(text.size());
        block.packed.push_back(zlibPacked(text, level));
    }
    // The signature covers the compressed bytes, so a reader can check it before it unpacks
    // anything.
    std::string all;
    for (auto const& packed : block.packed)
        all += packed;
    block.signature = openSslSignature(all);
    return block;
}

void PlainWrite(benchmark::State& state)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto const block = plainBlock(blockContent(state), static_cast<int>(state.range(1)));
        // Assigned and not added, so the counter gives the size of one block however many
        // iterations run.
        bytes = block.signature.size();
        for (auto const& packed : block.packed)
            bytes += packed.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void PlainRead(benchmark::State& state)
{
    auto const block = plainBlock(blockContent(state), 9);
    for (auto _ : state) {
        // The signed bytes are not stored in one piece, so they are joined again in each
        // iteration, and that copy is timed too.
        std::string all;
        for (auto const& packed : block.packed)
            all += packed;
        DigestContext context(EVP_MD_CTX_new());
        if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha512(), nullptr, openSslKey()) != 1 ||
            EVP_DigestVerify(context.get(), block.signature.data(), block.signature.size(),
                             reinterpret_cast<unsigned char const*>(all.data()), all.size()) != 1) {
            state.SkipWithError("OpenSSL refused its own signature");
            return;
        }
        // Unpacking and parsing come only after the signature has been accepted.
        for (std::size_t i = 0; i < block.packed.size(); ++i)
            benchmark::DoNotOptimize(json::parse(zlibUnpacked(block.packed[i], block.sizes[i])));
    }
}

BENCHMARK(BlockWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);
// The first argument picks the content and the second the zlib level, so the synthetic content at
// level 6 becomes the row PlainWrite/1/6.
BENCHMARK(PlainWrite)->Args({0, 9})->Args({1, 9})->Args({1, 6})->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BlockRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(PlainRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);

constexpr long KiB = 1024;
constexpr long MiB = 1024 * KiB;

// main's tables spell these sizes out in bytes, 10 * MiB as 10485760. After a change here the old
// names match no row, and printRatios drops those lines without a message.
#define SIZES Arg(KiB)->Arg(MiB)->Arg(10 * MiB)->Unit(benchmark::kMicrosecond)->Repetitions(3)
BENCHMARK(Sign)->SIZES;
BENCHMARK(OpenSslSign)->SIZES;
BENCHMARK(Verify)->SIZES;
BENCHMARK(OpenSslVerify)->SIZES;
#undef SIZES

/// Keeps each row's fastest time per iteration (in the row's unit) and its
/// "bytes" counter, for the table at the end.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            // With repetitions the library also reports mean, median and standard deviation under
            // the same run name. A standard deviation is mostly far below the times themselves and
            // would win as the fastest.
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            // Built from the parts because the full name also carries endings such as
            // "/repeats:3", which the names in main's tables do not have.
            auto const name = run.run_name.args.empty() ? run.run_name.function_name
                                                        : run.run_name.function_name + "/" + run.run_name.args;
            // emplace stores the first repetition, and later ones can only lower it: 5.2, 4.9 and
            // 5.0 leave 4.9.
            auto const [entry, fresh] = fastest.emplace(name, run.GetAdjustedRealTime());
            if (!fresh)
                entry->second = std::min(entry->second, run.GetAdjustedRealTime());
            // Only the block rows that set this counter get an entry; the rate from
            // SetBytesProcessed goes by another name, bytes_per_second.
            if (auto const bytes = run.counters.find("bytes"); bytes != run.counters.end())
                sizes[name] = bytes->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> fastest;
    std::map<std::string, double> sizes;
};

// Row and reference are keys into FastestReporter's map. The unit is only printed and converts
// nothing, so it must agree with the unit both benchmarks were registered with.
struct Ratio {
    char const* row;
    char const* reference;
    char const* unit;
    double goal;
};

void printRatios(FastestReporter const& reporter, std::vector<Ratio> const& ratios)
{
    std::printf("\n%-34s %-40s %12s %12s %7s %6s\n", "row", "reference", "row", "reference", "ratio", "goal");
    for (auto const& ratio : ratios) {
        auto const row = reporter.fastest.find(ratio.row);
        auto const reference = reporter.fastest.find(ratio.reference);
        // A row that was filtered out or ended in an error has no time, and its line is left out.
        if (row == reporter.fastest.end() || reference == reporter.fastest.end())
            continue;
        // Below 1 means faster than the reference. For example, 12.0 ms against 10.0 ms is 1.20,
        // which a goal of 1.3 marks with "<=".
        double const value = row->second / reference->second;
        std::printf("%-34s %-40s %9.1f %s %9.1f %s %7.2f %s%4.1f\n", ratio.row, ratio.reference, row->second,
                    ratio.unit, reference->second, ratio.unit, value, value <= ratio.goal ? "<=" : "> ", ratio.goal);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Keeps Boost.Log records out of the printed tables and their cost out of the timed loops.
    boost::log::core::get()->set_logging_enabled(false);
    installBlockKeys();
    // Printing these sizes also builds both contents and their boost.json values, so none of that
    // falls into a timed loop later.
    std::printf("archive text: real engine (argument 0) %.2f MB, synthetic (argument 1) %.2f MB\n",
                static_cast<double>(json::serialize(archiveValue(engineContent())).size()) / 1e6,
                static_cast<double>(json::serialize(archiveValue(syntheticContent())).size()) / 1e6);
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over, such as a mistyped
    // flag, ends the program before the long run starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FastestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printRatios(reporter, {
                              {"Sign/1024", "OpenSslSign/1024", "us", 1.2},
                              {"Sign/1048576", "OpenSslSign/1048576", "us", 1.2},
                              {"Sign/10485760", "OpenSslSign/10485760", "us", 1.2},
                              {"Verify/1024", "OpenSslVerify/1024", "us", 1.2},
                              {"Verify/1048576", "OpenSslVerify/1048576", "us", 1.2},
                              {"Verify/10485760", "OpenSslVerify/10485760", "us", 1.2},
                          });
    // The last line compares the reference with itself: zlib level 6 should take no longer than
    // level 9, and the byte counts below show what it costs in size.
    printRatios(reporter, {
                              {"BlockWrite/0", "PlainWrite/0/9", "ms", 1.3},
                              {"BlockRead/0", "PlainRead/0", "ms", 1.5},
                              {"BlockWrite/1", "PlainWrite/1/9", "ms", 1.3},
                              {"BlockRead/1", "PlainRead/1", "ms", 1.3},
                              {"PlainWrite/1/6", "PlainWrite/1/9", "ms", 1.0},
                          });
    for (auto const& [name, bytes] : reporter.sizes)
        std::printf("%-34s %12.0f bytes\n", name.c_str(), bytes);
    return 0;
}
