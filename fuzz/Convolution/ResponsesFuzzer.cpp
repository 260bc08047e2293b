// Input: a "Responses" text. It goes to the listener of a configured
// convolution module that plays a loaded selection, once as a live change
// and once while restoring, and to the asset-URI remapping. No exception may
// leave the listener; a refusal leaves slots, matrix and processor as they
// were; remapping throws only its own invalid-argument texts, leaves a
// descriptor it refuses unchanged, and writes a text that reads back.

#include "Engine/Modules/Convolution/ConvolutionModule.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"
#include "Uri/Uri.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

using namespace Vesk::Engine;

namespace {

struct Sink final : ChangeCollectionWritable, ErrorCollectionWritable {
    void push(ChangeRecord const&) override {}
    void push(ErrorRecord const&) override {}
};

/// A user root holding "a.wav": 16-bit mono, four frames.
boost::filesystem::path const& root()
{
    // Built on the first call and reused for the rest of the run, so the folders and the file are
    // written once per process.
    static boost::filesystem::path const path = [] {
        auto p = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("conv-fuzz-%%%%%%%%");
        boost::filesystem::create_directories(p / "user");
        boost::filesystem::create_directories(p / "factory");
        // Little-endian fields: the RIFF size 44 is the 52 bytes less the first 8, the rate
        // 0x0000BB80 is 48000, and the byte rate 0x00017700 is 96000, two bytes per frame. The 8
        // data bytes are the samples 32767, 16384, 0 and -16384.
        std::array<std::uint8_t, 52> wav{'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                         16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0,
                                         2,   0,   16,  0,   'd', 'a', 't', 'a', 8, 0, 0, 0, 0xFF, 0x7F, 0, 0x40,
                                         0,   0,   0,   0xC0};
        boost::filesystem::ofstream(p / "user" / "a.wav", std::ios_base::binary)
            .write(reinterpret_cast<char const*>(wav.data()), wav.size());
        return p;
    }();
    return path;
}

constexpr std::string_view selection = R"({"version":1,"responses":{"mode":"direct","responseUri":"user://a.wav"}})";

// Loads the fixed selection into a fresh module, records the state, then applies the text under
// test to the same property. The module is new on each call, so nothing from one input or mode
// reaches the next through it; only the registry is shared.
void listen(std::string const& text, bool restoring)
{
    static Vesk::SampleManagement::Testing::RecordingSampleRegistry registry;
    Sink sink;
    ConvolutionModule module;
    module.updateProcessorConfiguration({48000.0f, 64});
    auto& property = static_cast<JSONProperty&>(*module.getProperties().front());
    auto const context = [&](bool silent) {
        return PropertyChangeContext{
            EngineContext("fuzz", &sink, &sink, registry, {},
                          [](std::string_view uri) {
                              return Vesk::Uri::resolveResourceUri(uri, (root() / "user").string(),
                                                                   (root() / "factory").string(), {});
                          },
                          {}),
            "conv", &property, [] { return ModuleInstanceDescriptor{}; }, silent};
    };
    // The starting selection must really load. Otherwise the comparison after a refusal would run
    // against a module without a response and prove little.
    if (!property.changeProperty(JSONString{std::string(selection)}, context(false)) ||
        module.directSlot().status != ImpulseResponse::Status::Ok) {
        __builtin_trap();
    }
    // Plain auto takes values, not references, so these keep the state from before the change even
    // if the accessors return references into the module.
    auto const direct = module.directSlot();
    auto const left = module.leftSlot();
    auto const right = module.rightSlot();
    auto const matrix = module.matrix();
    auto const processor = module.getProcessor();
    bool accepted = false;
    try {
        accepted = property.changeProperty(JSONString{text}, context(restoring));
    } catch (...) {
        __builtin_trap();
    }
    // An accepted text may change slots, matrix and processor, so only the property is checked: it
    // must hold the text exactly as given.
    if (accepted) {
        if (property.value.value != text) {
            __builtin_trap();
        }
        return;
    }
    // The property's own value depends on the mode. While restoring, it holds the refused text
    // afterwards; after a refused live change it still holds the starting selection. The module
    // state must be the same as before in both modes.
    if (!(module.directSlot() == direct) || !(module.leftSlot() == left) || !(module.rightSlot() == right) ||
        module.matrix() != matrix || module.getProcessor() != processor ||
        property.value.value != (restoring ? text : std::string(selection))) {
        __builtin_trap();
    }
}

void remap(std::string const& text)
{
    ModuleInstanceDescriptor descriptor;
    descriptor.moduleID = std::string(ConvolutionModule::kindId);
    descriptor.instanceID = "conv";
    descriptor.properties.emplace_back(JSONPropertyDescriptor{"Responses", "Responses", text});
    // Copied before the call, because remapping edits the descriptor in place and a refusal must
    // leave it equal to this.
    auto const before = descriptor.properties;
    ConvolutionModule::UriMap const map{{"user://a.wav", "user://b.wav"}, {"", "user://empty.wav"}};
    try {
        auto const uris = ConvolutionModule::remapAssetUris(descriptor, map);
        auto const& written = std::get<JSONPropertyDescriptor>(descriptor.properties[0]).value;
        // The comparison is with the written text, not the input: reading it and writing it again
        // must give the same characters, while the input's own spelling may differ.
        auto const parsed = ConvolutionModule_detail::readResponses(written);
        if (ConvolutionModule_detail::writeResponses(parsed) != written || uris.contains("")) {
            __builtin_trap();
        }
    } catch (std::invalid_argument const& e) {
        // The message is part of the contract here: an invalid_argument with a different text
        // traps like an unexpected exception type.
        if (std::strcmp(e.what(), "responses property is not valid json") != 0 || descriptor.properties != before) {
            __builtin_trap();
        }
    } catch (...) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    listen(text, false);
    listen(text, true);
    remap(text);
    return 0;
}
