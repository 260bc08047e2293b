// Input: the bytes of an impulse-response file, loaded once as ".wav" and
// once as ".flac". The loader checks that the resolved path is a regular
// file, so an empty one stands at it; the opener hands back the input.
// Every input must end in a status; an accepted response is 1 or 2 channels
// of equal length, at most the accepted maximum.

#include "Engine/Modules/Convolution/ImpulseResponse.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <sstream>
#include <string>

using namespace Vesk::Engine;

namespace {

boost::filesystem::path const& root()
{
    static boost::filesystem::path const path = [] {
        auto p = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ir-fuzz-%%%%%%%%");
        boost::filesystem::create_directories(p);
        for (char const* name : {"response.wav", "response.flac"}) {
            boost::filesystem::ofstream(p / name).close();
        }
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    for (char const* name : {"response.wav", "response.flac"}) {
        EngineContext::PathResolver const resolve = [name](std::string_view) { return root() / name; };
        EngineContext::StreamOpener const open = [&bytes](boost::filesystem::path const&) {
            return std::optional(Vesk::Streams::SeekableIStream(std::istringstream(bytes)));
        };
        auto const response = loadImpulseResponse("user://response", resolve, open);
        if (response.status == ImpulseResponse::Status::Ok) {
            auto const& channels = response.channels;
            if (channels.empty() || channels.size() > 2 || channels[0]->size() == 0 ||
                channels[0]->size() > maxImpulseResponseFrames || channels.back()->size() != channels[0]->size()) {
                __builtin_trap();
            }
        } else if (!response.channels.empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
