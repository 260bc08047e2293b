#pragma once

// The sampled demo instrument: MIDI input -> Multi Sampler "sampler" ->
// convolution "room" (a room response the tool makes) -> audio output, over
// recorded FLAC samples of Debian's sonic-pi-samples package. The sampler's
// zones: a drum kit over keys 36-51 (two velocity layers where a drum has a
// soft and a hard recording), one bass note over two octaves from C4 up,
// rooted at C4, and one long ambient sound on key 96 that loops between
// points chosen here. Host parameter 0 is
// the sampler's main volume, named "Level".
//
// The samples are user content: the sample registry streams 48 kHz files
// only, so the tool keeps 48 kHz copies of the package's 44.1 kHz recordings
// in the folder `sampleFolder` of the library `libraryUser` in the user
// library folder, and the mapping names them by "user" URIs.

#include "Application/TarnProcessor.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/Modules/AudioOutputModule.h"
#include "Engine/Modules/MidiInputModule.h"
#include "Engine/Modules/Convolution/ConvolutionModule.h"
#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <sndfile.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vesk::Plugin::Demo::Sampled {

inline std::string const sampler = "sampler";
inline std::string const room = "room";
/// The package's folder on Debian.
inline constexpr std::string_view packageFolder = "/usr/share/sonic-pi/samples";
/// The user library the samples are named under, and the link in it.
inline constexpr std::string_view libraryUser = "morvel-demo";
inline constexpr std::string_view sampleFolder = "sonic-pi-samples-48k";
/// The room's response, beside the copies.
inline constexpr std::string_view responseFile = "room-response.wav";
inline constexpr double responseSeconds = 0.6;

struct Zone {
    char const* id;
    char const* file; // in the package's folder, without ".flac"
    int lowKey;
    int highKey;
    int root;
    int lowVelocity;
    int highVelocity;
};

/// Keys 36-51: one zone per sample, the soft recording of a drum up to
/// velocity 80 and the hard one above.
inline constexpr std::array<Zone, 23> drumZones{{
    {"kick-soft", "drum_bass_soft", 36, 36, 36, 1, 80},
    {"kick-hard", "drum_bass_hard", 36, 36, 36, 81, 127},
    {"heavy-kick", "drum_heavy_kick", 37, 37, 37, 1, 127},
    {"snare-soft", "drum_snare_soft", 38, 38, 38, 1, 80},
    {"snare-hard", "drum_snare_hard", 38, 38, 38, 81, 127},
    {"snare-dub", "sn_dub", 39, 39, 39, 1, 127},
    {"snare-generic", "sn_generic", 40, 40, 40, 1, 127},
    {"tom-lo-soft", "drum_tom_lo_soft", 41, 41, 41, 1, 80},
    {"tom-lo-hard", "drum_tom_lo_hard", 41, 41, 41, 81, 127},
    {"hat-closed", "drum_cymbal_closed", 42, 42, 42, 1, 127},
    {"tom-mid-soft", "drum_tom_mid_soft", 43, 43, 43, 1, 80},
    {"tom-mid-hard", "drum_tom_mid_hard", 43, 43, 43, 81, 127},
    {"hat-pedal", "drum_cymbal_pedal", 44, 44, 44, 1, 127},
    {"tom-hi-soft", "drum_tom_hi_soft", 45, 45, 45, 1, 80},
    {"tom-hi-hard", "drum_tom_hi_hard", 45, 45, 45, 81, 127},
    {"hat-open", "drum_cymbal_open", 46, 46, 46, 1, 127},
    {"cowbell", "drum_cowbell", 47, 47, 47, 1, 127},
    {"cymbal-soft", "drum_cymbal_soft", 48, 48, 48, 1, 80},
    {"cymbal-hard", "drum_cymbal_hard", 48, 48, 48, 81, 127},
    {"splash-soft", "drum_splash_soft", 49, 49, 49, 1, 80},
    {"splash-hard", "drum_splash_hard", 49, 49, 49, 81, 127},
    {"roll", "drum_roll", 50, 50, 50, 1, 127},
    {"tabla", "tabla_na", 51, 51, 51, 1, 127},
}};

/// The bass: C4 (key 60) plays the recording at its own pitch, C6 two octaves up.
inline constexpr Zone bassZone{"bass", "bass_hard_c", 60, 84, 60, 1, 127};
/// The recording's own fundamental lies near C2.
inline constexpr double bassNominalHz = 65.406;

/// The long sound, looped from a quarter to three quarters of its length
/// with a crossfade of `loopWindow` frames.
inline constexpr Zone padZone{"pad", "ambi_drone", 96, 96, 96, 1, 127};
inline constexpr std::uint64_t loopWindow = 2048;

struct Loop {
    std::uint64_t start;
    std::uint64_t end;
};

inline Loop loopOf(std::string const& file)
{
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    if (sound == nullptr) {
        throw std::runtime_error("can't read " + file + ": " + sf_strerror(nullptr));
    }
    sf_close(sound);
    auto const frames = static_cast<std::uint64_t>(info.frames);
    return {frames / 4, 3 * frames / 4};
}

inline std::string sampleUri(std::string_view file)
{
    return "user://" + std::string(libraryUser) + "/" + std::string(sampleFolder) + "/" + std::string(file) + ".flac";
}

/// Every zone's gain: the loudest hits through the room stay below full scale.
inline constexpr double zoneGainDb = -6.0;

/// The "SampleMappings" value; `samples` is the folder of the 48 kHz copies the loop points are read from.
inline std::string mappingText(std::string const& samples)
{
    boost::json::array zones;
    auto add = [&](Zone const& zone) {
        boost::json::object z{{"id", zone.id},
                              {"sample", sampleUri(zone.file)},
                              {"lokey", zone.lowKey},
                              {"hikey", zone.highKey},
                              {"pitch_keycenter", zone.root},
                              {"lovel", zone.lowVelocity},
                              {"hivel", zone.highVelocity},
                              {"gainDb", zoneGainDb}};
        return z;
    };
    for (auto const& zone : drumZones) {
        zones.push_back(add(zone));
    }
    zones.push_back(add(bassZone));
    auto pad = add(padZone);
    auto const loop = loopOf(samples + "/" + padZone.file + ".flac");
    pad["loopmode"] = "active";
    pad["loopstart"] = loop.start;
    pad["loopend"] = loop.end;
    pad["loopwindowsize"] = loopWindow;
    zones.push_back(std::move(pad));
    return boost::json::serialize(
        boost::json::object{{"version", 1}, {"zones", std::move(zones)}, {"velocitycrossfades", boost::json::array()}});
}

/// The sampler's main volume runs from -72 to +18 dB, linear in decibels.
inline constexpr double levelFloorDb = -72.0;
inline constexpr double levelTopDb = 18.0;
inline double normalisedLevel(double decibels)
{
    return (decibels - levelFloorDb) / (levelTopDb - levelFloorDb);
}

inline void buildSampledInstrument(TarnProcessor& core, std::string const& samples)
{
    using Engine::Commands::GridChange;
    using Engine::Commands::gridVertex;
    std::string const midiIn(Engine::NullGraph::midiInputInstanceId);
    std::string const audioOut(Engine::NullGraph::audioOutputInstanceId);
    GridChange grid;
    grid.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                     gridVertex(GridChange::Vertex::Type::NewInstance, sampler, Engine::ScriptableSamplerModule::kindId),
                     gridVertex(GridChange::Vertex::Type::NewInstance, room, Engine::ConvolutionModule::kindId),
                     gridVertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
    grid.edges.midi = {{midiIn, sampler, "MO1", "MI1"}};
    grid.edges.audio = {{sampler, room, "AO1", "AI1"}, {room, audioOut, "AO1", "AI1"}};
    core.onChangeModuleGraph(grid, {});
    core.onPropertyMessage(sampler, "SampleMappings", Engine::JSONString{mappingText(samples)});
    // A small room with a short tail: the notes stay apart for their
    // analysis. (Not the reverb: at 44.1 kHz a host's export and the
    // in-process render place each note a fraction of a sample apart, and a
    // long tail carries that offset under the next notes, where no per-note
    // alignment can take it out.)
    core.onPropertyMessage(room, "Responses",
                           Engine::JSONString{R"({"version":1,"responses":{"mode":"direct","responseUri":"user://)" +
                                              std::string(libraryUser) + "/" + std::string(responseFile) + R"("}})"});
    core.onParameterMessage(room, "MIX1", 0.15); // normalised: 15 %
    core.onAssignHostParameterMessage(sampler, "mainVolume", 0);
    core.onRenameHostParameterMessage(0, "Level");
}

struct Note {
    int key;
    int velocity;
    double start; // seconds
    double end;
};

/// Eight drum hits (both layers of the kick and the snare), the bass at five
/// keys across its two octaves, then the long sound held past its loop.
inline constexpr std::array<Note, 14> phrase{{
    {36, 110, 0.00, 0.20},
    {42, 70, 0.25, 0.45},
    {38, 110, 0.50, 0.70},
    {42, 70, 0.75, 0.95},
    {36, 60, 1.00, 1.20},
    {45, 100, 1.25, 1.45},
    {38, 50, 1.50, 1.70},
    {49, 120, 1.75, 1.95},
    {60, 100, 2.00, 2.35},
    {67, 100, 2.40, 2.75},
    {72, 100, 2.80, 3.15},
    {79, 100, 3.20, 3.55},
    {84, 100, 3.60, 3.95},
    {96, 100, 4.00, 9.00},
}};
inline constexpr double phraseSeconds = 9.0;
/// The length the hosts export and the tool renders.
inline constexpr double renderSeconds = 9.5;

} // namespace Vesk::Plugin::Demo::Sampled
