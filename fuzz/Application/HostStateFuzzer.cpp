// Host state blocks as a host hands them back: arbitrary bytes to the
// restore of one application core that lives for the whole run. The seeds
// are blocks signed with a key made for them (only its public half is here,
// so signed seeds pass the signature and reach the engine) and truncations.
// Findings, besides crashes, leaks and undefined behaviour: a block that does
// not load is not kept byte for byte, or the next host save does not hand it
// back unchanged.

#include "Application/TarnProcessor.h"
#include "Persistency/Keys.h"

#include "Application/Testing/FolderSettings.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace fs = boost::filesystem;
using namespace Vesk;

TarnProcessor* core = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The core logs every refusal; the fuzzer has no use for the text.
    boost::log::core::get()->set_logging_enabled(false);
    std::ifstream in(MORVEL_FUZZ_KEYS);
    std::ostringstream text;
    text << in.rdbuf();
    Persistency::Keys::installVerificationKeys(Persistency::Keys::parseVerificationKeys(text.str()));

    auto const root = fs::temp_directory_path() / fs::unique_path("host-state-fuzzer-%%%%-%%%%");
    fs::create_directories(root);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    core = new TarnProcessor([](Engine::MidiEventBuffer&) {}, [](Engine::HostParameterEventBuffer&) {},
                             [](float const*, std::size_t, std::size_t) {}, [](bool) {}, [] {}, "1.2.3.4", "VST3",
                             std::make_shared<Engine::SilentHostAutomation>(), nullptr, std::make_unique<Testing::FolderSettings>(root), nullptr);
    core->getCore().reset(48000.0f, 256);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    core->projectLoadFromHost({data, size});
    auto const& context = core->projectContext();
    if (!context.holdsInstrument()) {
        auto const& kept = context.asInvalidStateData().bytes;
        if (std::string(kept.begin(), kept.end()) != bytes) {
            std::abort(); // the refused block was not kept as it came
        }
        std::ostringstream out;
        core->projectSaveToHost(out);
        if (out.str() != bytes) {
            std::abort(); // nor handed back unchanged
        }
    } else {
        // The restored instrument plays and is stored again; the signing
        // key is not here, so only the archive of the save is made.
        core->getCore().process(256, Engine::Transport::PlayheadInfo{}, false);
        core->onTimer();
        std::ostringstream out;
        try {
            core->projectSaveToHost(out);
        } catch (std::exception const&) {
        }
    }
    return 0;
}
