// Signing and verifying, ours against OpenSSL 3 over the same signing input.
//
//   Sign/Verify:        a detached unencoded-payload ES512 signature (P-521,
//                       SHA-512) of payloads of 1 KiB, 1 MiB and 10 MiB;
//   OpenSslSign/Verify: EVP_DigestSign / EVP_DigestVerify with SHA-512 on a
//                       P-521 key over the same bytes (the library under
//                       python3-jwcrypto).
//
// The verification key is loaded and validated once, as a reader keeping one
// key per key id would. Times are the fastest of three repetitions; the
// ratios are printed at the end (goals: 3x at 1 KiB, 1.5x at 1 MiB and 10 MiB).

#include "Crypto/EcKey.h"
#include "Crypto/RFC7797.h"
#include "Crypto/UrlBase64.h"

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/log/core.hpp>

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

std::string const& payload(std::size_t size)
{
    static std::map<std::size_t, std::string> payloads;
    auto& text = payloads[size];
    if (text.empty()) {
        text.resize(size);
        for (std::size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>('a' + (i * 7919 + i / 13) % 26);
    }
    return text;
}

Crypto::PrivateEcKey const& ourKey()
{
    static auto const key = [] {
        auto jwk = Crypto::PrivateEcKey::generateRandom(Crypto::ES512).serializeJwk();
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
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using OpenSslKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

EVP_PKEY* openSslKey()
{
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
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha512(), nullptr, openSslKey()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, nullptr, 0) != 1)
        throw std::runtime_error("EVP_DigestSign failed");
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<unsigned char const*>(input.data()), input.size()) != 1)
        throw std::runtime_error("EVP_DigestSign failed");
    signature.resize(length);
    return signature;
}

void OpenSslSign(benchmark::State& state)
{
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
        DigestContext context(EVP_MD_CTX_new());
        if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha512(), nullptr, openSslKey()) != 1 ||
            EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                             reinterpret_cast<unsigned char const*>(input.data()), input.size()) != 1) {
            state.SkipWithError("OpenSSL refused its own signature");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (input.size())));
}

constexpr long KiB = 1024;
constexpr long MiB = 1024 * KiB;

#define SIZES Arg(KiB)->Arg(MiB)->Arg(10 * MiB)->Unit(benchmark::kMicrosecond)->Repetitions(3)
BENCHMARK(Sign)->SIZES;
BENCHMARK(OpenSslSign)->SIZES;
BENCHMARK(Verify)->SIZES;
BENCHMARK(OpenSslVerify)->SIZES;
#undef SIZES

/// Keeps each row's fastest time per iteration (µs), for the ratios at the end.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto const [entry, fresh] = fastest.emplace(run.run_name.function_name + "/" + run.run_name.args,
                                                      run.GetAdjustedRealTime());
            if (!fresh)
                entry->second = std::min(entry->second, run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> fastest;
};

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
        if (row == reporter.fastest.end() || reference == reporter.fastest.end())
            continue;
        double const value = row->second / reference->second;
        std::printf("%-34s %-40s %9.1f %s %9.1f %s %7.2f %s%4.1f\n", ratio.row, ratio.reference, row->second,
                    ratio.unit, reference->second, ratio.unit, value, value <= ratio.goal ? "<=" : "> ", ratio.goal);
    }
}

} // namespace

int main(int argc, char** argv)
{
    boost::log::core::get()->set_logging_enabled(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FastestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printRatios(reporter, {
                              {"Sign/1024", "OpenSslSign/1024", "us", 3.0},
                              {"Sign/1048576", "OpenSslSign/1048576", "us", 1.5},
                              {"Sign/10485760", "OpenSslSign/10485760", "us", 1.5},
                              {"Verify/1024", "OpenSslVerify/1024", "us", 3.0},
                              {"Verify/1048576", "OpenSslVerify/1048576", "us", 1.5},
                              {"Verify/10485760", "OpenSslVerify/10485760", "us", 1.5},
                          });
    return 0;
}
