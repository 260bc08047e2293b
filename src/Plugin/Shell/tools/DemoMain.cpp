// The demo instrument and the checks of what it plays.
//
//   morvel_demo preset <bundle.lv2>     writes the demo instrument (MIDI input,
//                                       pluck synth, audio output, host
//                                       parameter 0 mapped to its level) and
//                                       its scripted form as an LV2 preset
//                                       bundle of the plug-in's own state
//                                       chunks
//   morvel_demo render <out.wav> <rate> renders the demo phrase through the
//                                       processor in-process at a host rate
//   morvel_demo analyse <wav> [--check] [--silent-after SECONDS] [--same-as WAV]
//                       [--transpose SEMITONES]
//                                       prints the file's length, its peak
//                                       level and the measured pitch of each
//                                       solo note (the phrase's, transposed);
//                                       --check fails (status 1) on silence, a
//                                       pitch more than 1 % off, a sound after
//                                       the given time, or audio that differs
//                                       from the other file
//
//   morvel_demo sampled-preset <bundle.lv2> [--samples DIR]
//                                       builds the sampled demo instrument
//                                       over 48 kHz copies (in the user
//                                       library) of the recorded samples in
//                                       DIR (default: the sonic-pi-samples
//                                       package's folder), saves it as a
//                                       signed instrument container in the
//                                       user instrument folder and as the LV2
//                                       preset "MORVEL Demo Sampler"
//   morvel_demo sampled-phrase <script.lua>
//                                       writes the Ardour Lua player of the
//                                       sampled phrase
//   morvel_demo render-sampled <out.wav> <rate> [--samples DIR]
//                                       renders the sampled phrase through the
//                                       processor in-process, offline
//   morvel_demo analyse-sampled <wav> [--check] [--samples DIR] [--same-as WAV
//                       --tolerance-db DB [--align-samples N
//                       [--note-tolerance-db DB]]] [--level-change DB --from SECONDS]
//                                       prints each note's onset and, for the
//                                       bass notes, the measured fundamental
//                                       against the recording's own times the
//                                       key's ratio; --same-as prints (and
//                                       with --check bounds) the difference to
//                                       another file, with --align-samples
//                                       after moving the other file by up to
//                                       N samples for each note (and bounding
//                                       each note's difference too);
//                                       --level-change checks the level from
//                                       the given time against the other
//                                       file's
//
// The signing keys come from the user's key deployment (morvel_keys).

#include "DemoInstrument.h"
#include "Phrase.h"
#include "SampledInstrument.h"

#include "Plugin/SamplerAudioProcessor.h"

#include <juce_events/juce_events.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Vesk;
using Vesk::Plugin::Demo::phrase;
namespace fs = boost::filesystem;

/// The demo presets: the instrument, and its scripted form (a Lua MIDI
/// script between the MIDI input and the synth).
struct DemoPreset {
    char const* uriSuffix;
    char const* label;
    char const* file;
    bool scripted;
};
constexpr DemoPreset demoPresets[] = {{":demo", "MORVEL Demo", "demo.ttl", false},
                                      {":demo-lua", "MORVEL Demo Lua", "demo-lua.ttl", true}};

std::unique_ptr<SamplerAudioProcessor> makeDemoProcessor(juce::AudioProcessor::WrapperType type, bool scripted = false)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin(type);
    auto processor = std::make_unique<SamplerAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    Plugin::Demo::buildDemoInstrument(processor->core(), scripted);
    return processor;
}

std::string turtleString(std::string const& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

struct PresetChunk {
    std::string uriSuffix;
    std::string label;
    std::string file;
    std::string state; // the processor's chunk, in the framework's base-64 form
};

std::optional<std::string> stateOf(SamplerAudioProcessor& processor)
{
    juce::MemoryBlock chunk;
    processor.getStateInformation(chunk);
    if (chunk.getSize() == 0) {
        std::cerr << "morvel_demo: the processor saved no state (is there a key deployment?)\n";
        return std::nullopt;
    }
    // The LV2 wrapper keeps the chunk in this property, in the framework's own base-64 form.
    return chunk.toBase64Encoding().toStdString();
}

int writeBundle(fs::path const& bundle, std::vector<PresetChunk> const& presets)
{
    std::string const plugin = JucePlugin_LV2URI;
    char const* const prefixes = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                 "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                 "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                 "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n";
    fs::create_directories(bundle);
    std::ofstream manifest((bundle / "manifest.ttl").string());
    manifest << prefixes;
    for (auto const& demo : presets) {
        std::string const uri = plugin + demo.uriSuffix;
        manifest << "\n<" << uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << plugin << "> ;\n\trdfs:seeAlso <"
                 << demo.file << "> .\n";
        std::ofstream preset((bundle / demo.file).string());
        preset << prefixes << "\n<" << uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << plugin
               << "> ;\n\trdfs:label \"" << demo.label << "\" ;\n\tstate:state [\n\t\t<" << plugin
               << ":StateString> \"" << turtleString(demo.state) << "\"\n\t] .\n";
        preset.close();
        if (!preset) {
            std::cerr << "morvel_demo: can't write " << (bundle / demo.file).string() << "\n";
            return 1;
        }
        std::cout << "Wrote the demo preset \"" << demo.label << "\" to " << bundle.string() << "\n";
    }
    manifest.close();
    if (!manifest) {
        std::cerr << "morvel_demo: can't write " << bundle.string() << "\n";
        return 1;
    }
    return 0;
}

std::vector<PresetChunk> synthPresets()
{
    std::vector<PresetChunk> presets;
    for (auto const& demo : demoPresets) {
        auto processor = makeDemoProcessor(juce::AudioProcessor::wrapperType_LV2, demo.scripted);
        auto state = stateOf(*processor);
        if (!state) {
            return {};
        }
        presets.push_back({demo.uriSuffix, demo.label, demo.file, std::move(*state)});
    }
    return presets;
}

int writePreset(fs::path const& bundle)
{
    auto const presets = synthPresets();
    return presets.empty() ? 1 : writeBundle(bundle, presets);
}

namespace Sampled = Plugin::Demo::Sampled;

/// The samples folder named on the command line, else the package's.
std::string samplesOption(int argc, char** argv, int first)
{
    for (int i = first; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--samples") {
            return argv[i + 1];
        }
    }
    return std::string(Sampled::packageFolder);
}

/// The samples must be there: every zone's file, readable.
bool samplesPresent(std::string const& samples)
{
    std::vector<Sampled::Zone> zones(Sampled::drumZones.begin(), Sampled::drumZones.end());
    zones.push_back(Sampled::bassZone);
    zones.push_back(Sampled::padZone);
    for (auto const& zone : zones) {
        auto const file = samples + "/" + zone.file + ".flac";
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "morvel_demo: the recorded samples of the sampled demo are missing: can't read " << file
                      << " (Debian package sonic-pi-samples; install it with: sudo apt-get install "
                         "sonic-pi-samples)\n";
            return false;
        }
    }
    return true;
}

/// Every file the instrument plays, without ".flac".
std::vector<std::string> sampleFiles()
{
    std::vector<std::string> files;
    for (auto const& zone : Sampled::drumZones) {
        files.emplace_back(zone.file);
    }
    files.emplace_back(Sampled::bassZone.file);
    files.emplace_back(Sampled::padZone.file);
    return files;
}

/// A 48 kHz 24-bit FLAC copy of `source` (libsamplerate's best sinc converter).
void convertTo48k(fs::path const& source, fs::path const& target)
{
    SF_INFO in{};
    SNDFILE* reader = sf_open(source.c_str(), SFM_READ, &in);
    if (reader == nullptr) {
        throw std::runtime_error("can't read " + source.string() + ": " + sf_strerror(nullptr));
    }
    auto const channels = static_cast<std::size_t>(in.channels);
    std::vector<float> samples(static_cast<std::size_t>(in.frames) * channels);
    auto const read = sf_readf_float(reader, samples.data(), in.frames);
    sf_close(reader);
    if (read != in.frames) {
        throw std::runtime_error("can't read all of " + source.string());
    }
    double const ratio = 48000.0 / in.samplerate;
    auto const frames = static_cast<long>(std::ceil(static_cast<double>(in.frames) * ratio));
    std::vector<float> converted(static_cast<std::size_t>(frames) * channels);
    SRC_DATA data{};
    data.data_in = samples.data();
    data.input_frames = static_cast<long>(in.frames);
    data.data_out = converted.data();
    data.output_frames = frames;
    data.src_ratio = ratio;
    if (int const error = src_simple(&data, SRC_SINC_BEST_QUALITY, in.channels); error != 0) {
        throw std::runtime_error("can't convert " + source.string() + ": " + src_strerror(error));
    }
    SF_INFO out{};
    out.samplerate = 48000;
    out.channels = in.channels;
    out.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    auto const partial = target.string() + ".part";
    SNDFILE* writer = sf_open(partial.c_str(), SFM_WRITE, &out);
    if (writer == nullptr) {
        throw std::runtime_error("can't write " + partial + ": " + sf_strerror(nullptr));
    }
    sf_command(writer, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    auto const written = sf_writef_float(writer, converted.data(), data.output_frames_gen);
    if (sf_close(writer) != 0 || written != data.output_frames_gen) {
        throw std::runtime_error("can't write " + partial);
    }
    fs::rename(partial, target);
}

/// The room's response: a stereo 48 kHz 24-bit WAV, the direct sound then
/// noise decaying by 60 dB over its length, each channel from its own fixed seed.
void writeResponse(fs::path const& target)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    auto const frames = static_cast<std::size_t>(Sampled::responseSeconds * info.samplerate);
    std::vector<float> samples(2 * frames);
    std::uint32_t seeds[2] = {0x1234567u, 0x7654321u};
    for (std::size_t i = 0; i < frames; ++i) {
        double const envelope = std::pow(10.0, -3.0 * static_cast<double>(i) / static_cast<double>(frames));
        for (std::size_t c = 0; c < 2; ++c) {
            seeds[c] = seeds[c] * 1664525u + 1013904223u; // a linear congruential generator
            double const noise = static_cast<double>(seeds[c] >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
            samples[2 * i + c] = static_cast<float>(i == 0 ? 0.9 : 0.008 * envelope * noise);
        }
    }
    auto const partial = target.string() + ".part";
    SNDFILE* file = sf_open(partial.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw std::runtime_error("can't write " + partial + ": " + sf_strerror(nullptr));
    }
    auto const written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    if (sf_close(file) != 0 || written != static_cast<sf_count_t>(frames)) {
        throw std::runtime_error("can't write " + partial);
    }
    fs::rename(partial, target);
}

/// The 48 kHz copies in the user library, made where missing or older than
/// the package's file, and the room's response; returns the copies' folder.
std::string copySamples(SamplerAudioProcessor& processor, std::string const& samples)
{
    auto const library = processor.core().userResourceDir() / std::string(Sampled::libraryUser);
    auto const folder = library / std::string(Sampled::sampleFolder);
    fs::create_directories(folder);
    writeResponse(library / std::string(Sampled::responseFile));
    int made = 0;
    for (auto const& name : sampleFiles()) {
        fs::path const source = fs::path(samples) / (name + ".flac");
        fs::path const target = folder / (name + ".flac");
        boost::system::error_code error;
        if (fs::exists(target, error) && fs::last_write_time(target) >= fs::last_write_time(source)) {
            continue;
        }
        convertTo48k(source, target);
        ++made;
    }
    if (made > 0) {
        std::cout << "Made " << made << " 48 kHz copies of the recorded samples in " << folder.string() << "\n";
    }
    return folder.string();
}

std::unique_ptr<SamplerAudioProcessor> makeSampledProcessor(juce::AudioProcessor::WrapperType type,
                                                            std::string const& samples)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin(type);
    auto processor = std::make_unique<SamplerAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    Sampled::buildSampledInstrument(processor->core(), copySamples(*processor, samples));
    return processor;
}

int writeSampledPreset(fs::path const& bundle, std::string const& samples)
{
    if (!samplesPresent(samples)) {
        return 1;
    }
    auto presets = synthPresets();
    if (presets.empty()) {
        return 1;
    }
    auto processor = makeSampledProcessor(juce::AudioProcessor::wrapperType_LV2, samples);
    auto& core = processor->core();
    fs::create_directories(core.instrumentsDir());
    core.projectSaveAs(boost::json::object{}, {"MORVEL Demo Sampler", "MORVEL", std::string(Sampled::libraryUser)},
                       std::nullopt);
    auto const& saved = core.projectContext().asInstrument();
    if (!saved.root) {
        std::cerr << "morvel_demo: the instrument was not saved\n";
        return 1;
    }
    std::cout << "Saved the instrument \"MORVEL Demo Sampler\" to " << saved.root->string() << "\n";
    auto state = stateOf(*processor);
    if (!state) {
        return 1;
    }
    presets.push_back({":demo-sampler", "MORVEL Demo Sampler", "demo-sampler.ttl", std::move(*state)});
    return writeBundle(bundle, presets);
}

/// The Ardour Lua player of the sampled phrase.
int writeSampledPhrase(std::string const& path)
{
    std::ofstream out(path);
    out << "ardour {\n"
           "\t[\"type\"]    = \"dsp\",\n"
           "\tname        = \"MORVEL sampled phrase\",\n"
           "\tcategory    = \"Utility\",\n"
           "\tlicense     = \"MIT\",\n"
           "\tauthor      = \"MORVEL\",\n"
           "\tdescription = [[Plays the sampled demo phrase from the transport position.]]\n"
           "}\n\n"
           "-- Written by morvel_demo sampled-phrase: key, velocity, start and end in seconds.\n"
           "local phrase = {\n";
    for (auto const& note : Sampled::phrase) {
        out << "\t{ " << note.key << ", " << note.velocity << ", " << note.start << ", " << note.end << " },\n";
    }
    out << "}\n\n"
           "function dsp_ioconfig ()\n"
           "\treturn { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 } }\n"
           "end\n\n"
           "function dsp_has_midi_input () return true end\n"
           "function dsp_has_midi_output () return true end\n\n"
           "function dsp_run (_, _, n_samples)\n"
           "\tlocal rate = Session:nominal_sample_rate ()\n"
           "\tlocal first = Session:transport_sample ()\n"
           "\tlocal events = {}\n"
           "\tif Session:transport_rolling () then\n"
           "\t\tfor _, note in ipairs (phrase) do\n"
           "\t\t\tlocal on = math.floor (note[3] * rate + 0.5)\n"
           "\t\t\tlocal off = math.floor (note[4] * rate + 0.5)\n"
           "\t\t\tif on >= first and on < first + n_samples then\n"
           "\t\t\t\ttable.insert (events, { time = on - first + 1, data = { 0x90, note[1], note[2] } })\n"
           "\t\t\tend\n"
           "\t\t\tif off >= first and off < first + n_samples then\n"
           "\t\t\t\ttable.insert (events, { time = off - first + 1, data = { 0x80, note[1], 0 } })\n"
           "\t\t\tend\n"
           "\t\tend\n"
           "\tend\n"
           "\ttable.sort (events, function (a, b) return a.time < b.time end)\n"
           "\tfor i, e in ipairs (events) do\n"
           "\t\tmidiout[i] = e\n"
           "\tend\n"
           "end\n";
    out.close();
    if (!out) {
        std::cerr << "morvel_demo: can't write " << path << "\n";
        return 1;
    }
    return 0;
}

struct Audio {
    double rate = 0;
    std::vector<float> left; // the first channel
    std::size_t channels = 0;
};

Audio readWav(std::string const& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw std::runtime_error("can't read " + path + ": " + sf_strerror(nullptr));
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    Audio audio;
    audio.rate = info.samplerate;
    audio.channels = static_cast<std::size_t>(info.channels);
    for (std::size_t i = 0; i < interleaved.size(); i += audio.channels) {
        audio.left.push_back(interleaved[i]);
    }
    return audio;
}

/// The frames of every block the tool renders.
constexpr int renderBlock = 512;

/// Renders `notes` through `processor` at `rate` into a stereo float WAV of
/// `seconds`, after `prerollBlocks` blocks of silence that are not kept.
int renderNotes(SamplerAudioProcessor& processor, std::vector<Sampled::Note> const& notes, double seconds,
                std::string const& path, double rate, std::size_t prerollBlocks = 0)
{
    int const block = renderBlock;
    processor.setRateAndBufferSizeDetails(rate, block);
    processor.prepareToPlay(rate, block);
    {
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer none;
        for (std::size_t done = 0; done < prerollBlocks; ++done) {
            processor.processBlock(buffer, none);
            processor.core().onTimer();
        }
    }
    auto const total = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<float> out(total * 2);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    for (std::size_t at = 0; at < total; at += block) {
        int const frames = static_cast<int>(std::min<std::size_t>(block, total - at));
        buffer.setSize(2, frames, false, false, true);
        midi.clear();
        for (auto const& note : notes) {
            for (auto [time, on] : {std::pair{note.start, true}, std::pair{note.end, false}}) {
                auto const sample = static_cast<std::size_t>(std::llround(time * rate));
                if (sample >= at && sample < at + static_cast<std::size_t>(frames)) {
                    midi.addEvent(on ? juce::MidiMessage::noteOn(1, note.key, static_cast<std::uint8_t>(note.velocity))
                                     : juce::MidiMessage::noteOff(1, note.key),
                                  static_cast<int>(sample - at));
                }
            }
        }
        processor.processBlock(buffer, midi);
        for (int i = 0; i < frames; ++i) {
            out[(at + static_cast<std::size_t>(i)) * 2] = buffer.getSample(0, i);
            out[(at + static_cast<std::size_t>(i)) * 2 + 1] = buffer.getSample(1, i);
        }
        // The message thread's share of the engine's work.
        processor.core().onTimer();
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::cerr << "morvel_demo: can't write " << path << "\n";
        return 1;
    }
    sf_writef_float(file, out.data(), static_cast<sf_count_t>(total));
    sf_close(file);
    return 0;
}

int render(std::string const& path, double rate)
{
    auto processor = makeDemoProcessor(juce::AudioProcessor::wrapperType_Undefined);
    std::vector<Sampled::Note> notes;
    for (auto const& note : phrase) {
        notes.push_back({note.key, 100, note.start, note.end});
    }
    return renderNotes(*processor, notes, Plugin::Demo::phraseSeconds + 0.5, path, rate);
}

/// Offline, as a host exports: every sample frame the voices ask for arrives in time.
int renderSampled(std::string const& path, double rate, std::string const& samples)
{
    if (!samplesPresent(samples)) {
        return 1;
    }
    // The instrument as the preset holds it: the state chunk of a built one, restored.
    auto built = makeSampledProcessor(juce::AudioProcessor::wrapperType_LV2, samples);
    juce::MemoryBlock chunk;
    built->getStateInformation(chunk);
    built.reset();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_LV2);
    auto processor = std::make_unique<SamplerAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    processor->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    processor->setNonRealtime(true);
    std::vector<Sampled::Note> const notes(Sampled::phrase.begin(), Sampled::phrase.end());
    // A host runs the instrument a while before it exports (at least a
    // second and a block); so does this render, past the fade-in of the
    // newly built processors.
    auto const prerollBlocks = static_cast<std::size_t>(std::ceil(rate / renderBlock)) + 1;
    return renderNotes(*processor, notes, Sampled::renderSeconds, path, rate, prerollBlocks);
}

/// The fundamental of `x` near `expected` Hz: the lag that minimises the
/// difference function over periods of 0.7 to 1.4 times the expected one,
/// refined by a parabola through its neighbours.
double measurePitch(std::vector<float> const& x, std::size_t begin, std::size_t end, double rate, double expected)
{
    auto const shortest = static_cast<std::size_t>(rate / (expected * 1.4));
    auto const longest = static_cast<std::size_t>(rate / (expected * 0.7)) + 1;
    if (end <= begin + 2 * longest || end > x.size()) {
        return 0.0;
    }
    std::size_t const n = end - begin - longest;
    auto difference = [&](std::size_t lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double const d = double{x[begin + i]} - x[begin + i + lag];
            sum += d * d;
        }
        return sum;
    };
    std::vector<double> d(longest + 2, 0.0);
    for (std::size_t lag = shortest - 1; lag <= longest + 1; ++lag) {
        d[lag] = difference(lag);
    }
    std::size_t best = shortest;
    for (std::size_t lag = shortest; lag <= longest; ++lag) {
        if (d[lag] < d[best]) {
            best = lag;
        }
    }
    double const a = d[best - 1], b = d[best], c = d[best + 1];
    double const denominator = a - 2 * b + c;
    double const shift = denominator > 0 ? 0.5 * (a - c) / denominator : 0.0;
    return rate / (static_cast<double>(best) + shift);
}

double peakOf(std::vector<float> const& x, std::size_t begin, std::size_t end)
{
    float peak = 0.0f;
    for (std::size_t i = begin; i < std::min(end, x.size()); ++i) {
        peak = std::max(peak, std::abs(x[i]));
    }
    return peak;
}

/// Prints a rendered file's length, rate, channels and peak level; false
/// when it is silent.
bool printSummary(std::string const& path, Audio const& audio)
{
    auto const& x = audio.left;
    double const peak = peakOf(x, 0, x.size());
    std::printf("%s: %.3f s at %.0f Hz, %zu channels, peak %.1f dBFS\n", path.c_str(),
                static_cast<double>(x.size()) / audio.rate, audio.rate, audio.channels,
                peak > 0 ? 20 * std::log10(peak) : -999.0);
    if (peak < 1e-3) {
        std::printf("  silent\n");
        return false;
    }
    return true;
}

double rmsDb(std::vector<float> const& x, std::size_t begin, std::size_t end)
{
    double sum = 0.0;
    end = std::min(end, x.size());
    for (std::size_t i = begin; i < end; ++i) {
        sum += double{x[i]} * x[i];
    }
    double const rms = end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0.0;
    return rms > 0 ? 20 * std::log10(rms) : -999.0;
}

std::string noteName(int key)
{
    static char const* const names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return std::string(names[key % 12]) + std::to_string(key / 12 - 1);
}

int analyse(int argc, char** argv)
{
    std::string const path = argv[2];
    bool check = false;
    std::optional<double> silentAfter;
    std::optional<std::string> sameAs;
    int transpose = 0;
    for (int i = 3; i < argc; ++i) {
        std::string_view const option = argv[i];
        if (option == "--check") {
            check = true;
        } else if (option == "--silent-after" && i + 1 < argc) {
            silentAfter = std::stod(argv[++i]);
        } else if (option == "--transpose" && i + 1 < argc) {
            transpose = std::stoi(argv[++i]);
        } else if (option == "--same-as" && i + 1 < argc) {
            sameAs = argv[++i];
        } else {
            std::cerr << "morvel_demo: unknown option " << option << "\n";
            return 2;
        }
    }
    auto const audio = readWav(path);
    auto const& x = audio.left;
    bool ok = printSummary(path, audio);
    auto at = [&](double seconds) { return static_cast<std::size_t>(std::llround(seconds * audio.rate)); };
    for (std::size_t k = 0; k < Plugin::Demo::soloNotes; ++k) {
        auto const& note = phrase[k];
        double const expected = Plugin::Demo::equalTemperedHz(note.key + transpose);
        if (silentAfter && note.start >= *silentAfter) {
            continue;
        }
        double const measured = measurePitch(x, at(note.start + 0.1), at(note.end - 0.05), audio.rate, expected);
        double const error = measured > 0 ? (measured / expected - 1.0) * 100.0 : 100.0;
        std::printf("  %-3s expected %7.2f Hz, measured %7.2f Hz (%+.2f %%)\n", noteName(note.key + transpose).c_str(), expected,
                    measured, error);
        ok = ok && std::abs(error) <= 1.0;
    }
    if (silentAfter) {
        // Silenced: half a second after the level went to 0 (the synth's
        // floor, -60 dB, 54 dB below the demo's), at least 40 dB below the
        // peak before it (the closing chord sums four notes).
        auto const decibels = [](double level) { return level > 0 ? 20 * std::log10(level) : -999.0; };
        double const early = peakOf(x, 0, at(*silentAfter));
        double const late = peakOf(x, at(*silentAfter + 0.5), x.size());
        std::printf("  peak before %.1f s: %.1f dBFS, from %.1f s: %.1f dBFS\n", *silentAfter, decibels(early),
                    *silentAfter + 0.5, decibels(late));
        ok = ok && decibels(late) <= decibels(early) - 40.0;
    }
    if (sameAs) {
        // The same instrument playing the same phrase: the same pitch and
        // level in every note (the pluck's excitation is noise: samples and
        // levels of a few dB differ from one instance to the next).
        auto const other = readWav(*sameAs);
        for (std::size_t k = 0; k < Plugin::Demo::soloNotes; ++k) {
            auto const& note = phrase[k];
            auto const begin = at(note.start + 0.1);
            auto const end = at(note.end - 0.05);
            double const expected = Plugin::Demo::equalTemperedHz(note.key + transpose);
            double const mine = measurePitch(x, begin, end, audio.rate, expected);
            double const theirs = measurePitch(other.left, begin, end, other.rate, expected);
            double const levels = rmsDb(x, begin, end) - rmsDb(other.left, begin, end);
            std::printf("  %-3s against %s: pitch %+.3f %%, level %+.2f dB\n", noteName(note.key + transpose).c_str(),
                        sameAs->c_str(), (mine / theirs - 1.0) * 100.0, levels);
            ok = ok && std::abs(mine / theirs - 1.0) <= 0.002 && std::abs(levels) <= 10.0;
        }
        ok = ok && other.left.size() == x.size() && other.rate == audio.rate;
    }
    return check && !ok ? 1 : 0;
}

/// The first frame from 2 ms before `start` on that stands out of what sounded
/// just before it (four times its RMS, at least -50 dBFS); -1 without one.
double onsetOf(std::vector<float> const& x, double rate, double start)
{
    auto at = [&](double seconds) {
        return static_cast<std::size_t>(std::max<long long>(0, std::llround(seconds * rate)));
    };
    auto const before = std::pow(10.0, rmsDb(x, at(start - 0.03), at(start - 0.01)) / 20.0);
    double const threshold = std::max(4.0 * before, std::pow(10.0, -50.0 / 20.0));
    for (std::size_t i = at(start - 0.002); i < std::min(x.size(), at(start + 0.15)); ++i) {
        if (std::abs(x[i]) > threshold) {
            return static_cast<double>(i) / rate;
        }
    }
    return -1.0;
}

/// Reads a signal between its samples: a Kaiser-windowed sinc of 2 × `halfTaps`
/// taps.
class FractionalReader {
public:
    static constexpr int halfTaps = 48;

    /// Reads `y` at i + `shift` for every index i.
    FractionalReader(std::vector<float> const& y, double shift) : y_(y), whole_(static_cast<long long>(std::floor(shift)))
    {
        double const fraction = shift - static_cast<double>(whole_);
        constexpr double beta = 9.0;
        double const scale = 1.0 / std::cyl_bessel_i(0.0, beta);
        for (int k = -halfTaps + 1; k <= halfTaps; ++k) {
            double const distance = fraction - k; // from the point read to tap k
            double const edge = distance / halfTaps;
            double const window = std::abs(edge) < 1.0 ? std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - edge * edge)) * scale : 0.0;
            double const sinc = distance == 0.0 ? 1.0 : std::sin(M_PI * distance) / (M_PI * distance);
            taps_[static_cast<std::size_t>(k + halfTaps - 1)] = sinc * window;
        }
    }

    double operator()(std::size_t i) const
    {
        long long const first = static_cast<long long>(i) + whole_ - halfTaps + 1;
        std::size_t const from = static_cast<std::size_t>(std::max(0LL, -first));
        std::size_t const to = static_cast<std::size_t>(
            std::clamp(static_cast<long long>(y_.size()) - first, 0LL, static_cast<long long>(taps_.size())));
        double sum = 0.0;
        for (std::size_t k = from; k < to; ++k) {
            sum += taps_[k] * y_[static_cast<std::size_t>(first + static_cast<long long>(k))];
        }
        return sum;
    }

private:
    std::vector<float> const& y_;
    long long whole_;
    std::array<double, 2 * halfTaps> taps_{};
};

/// The energy of x − y over [begin, end), y read `shift` samples later.
double differenceEnergy(std::vector<float> const& x, std::vector<float> const& y, std::size_t begin, std::size_t end,
                        double shift)
{
    FractionalReader const shifted(y, shift);
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        double const d = x[i] - shifted(i);
        sum += d * d;
    }
    return sum;
}

/// The shift within ±`limit` samples that brings y closest to x over [begin,
/// end): the best of a grid of tenths of a sample, refined by two parabolas
/// through the difference energy.
double bestShift(std::vector<float> const& x, std::vector<float> const& y, std::size_t begin, std::size_t end,
                 double limit)
{
    auto energy = [&](double shift) { return differenceEnergy(x, y, begin, end, shift); };
    double best = 0.0;
    double lowest = energy(0.0);
    for (double shift = -std::floor(limit * 10.0) / 10.0; shift <= limit + 1e-9; shift += 0.1) {
        if (double const e = energy(shift); e < lowest) {
            best = shift;
            lowest = e;
        }
    }
    for (double step : {0.05, 0.01}) {
        double const a = energy(best - step), c = energy(best + step);
        double const curvature = a - 2 * lowest + c;
        if (curvature <= 0) {
            break;
        }
        double const vertex = std::clamp(best + 0.5 * step * (a - c) / curvature, -limit, limit);
        if (double const e = energy(vertex); e < lowest) {
            best = vertex;
            lowest = e;
        }
    }
    return best;
}

int analyseSampled(int argc, char** argv)
{
    std::string const path = argv[2];
    bool check = false;
    std::string samples(Sampled::packageFolder);
    std::optional<std::string> sameAs;
    std::optional<double> toleranceDb;
    std::optional<double> levelChange;
    std::optional<double> alignSamples;
    std::optional<double> noteToleranceDb;
    double from = 0.0;
    for (int i = 3; i < argc; ++i) {
        std::string_view const option = argv[i];
        if (option == "--check") {
            check = true;
        } else if (option == "--samples" && i + 1 < argc) {
            samples = argv[++i];
        } else if (option == "--same-as" && i + 1 < argc) {
            sameAs = argv[++i];
        } else if (option == "--tolerance-db" && i + 1 < argc) {
            toleranceDb = std::stod(argv[++i]);
        } else if (option == "--level-change" && i + 1 < argc) {
            levelChange = std::stod(argv[++i]);
        } else if (option == "--from" && i + 1 < argc) {
            from = std::stod(argv[++i]);
        } else if (option == "--align-samples" && i + 1 < argc) {
            alignSamples = std::stod(argv[++i]);
        } else if (option == "--note-tolerance-db" && i + 1 < argc) {
            noteToleranceDb = std::stod(argv[++i]);
        } else {
            std::cerr << "morvel_demo: unknown option " << option << "\n";
            return 2;
        }
    }
    if ((toleranceDb || levelChange || alignSamples) && !sameAs) {
        std::cerr << "morvel_demo: --tolerance-db, --level-change and --align-samples need --same-as\n";
        return 2;
    }
    if (noteToleranceDb && !alignSamples) {
        std::cerr << "morvel_demo: --note-tolerance-db needs --align-samples\n";
        return 2;
    }
    auto const audio = readWav(path);
    auto const& x = audio.left;
    auto at = [&](double seconds) { return static_cast<std::size_t>(std::llround(seconds * audio.rate)); };
    bool ok = printSummary(path, audio);
    // The recording's own pitch, measured in the file as the bass notes are.
    auto const bass = readWav(samples + "/" + Sampled::bassZone.file + ".flac");
    double const own = measurePitch(bass.left, static_cast<std::size_t>(0.05 * bass.rate),
                                    static_cast<std::size_t>(0.35 * bass.rate), bass.rate, Sampled::bassNominalHz);
    std::printf("  %s.flac: fundamental %.2f Hz at %.0f Hz\n", Sampled::bassZone.file, own, bass.rate);
    for (auto const& note : Sampled::phrase) {
        double const onset = onsetOf(x, audio.rate, note.start);
        std::printf("  key %-2d (%-3s) velocity %3d at %.3f s: onset ", note.key, noteName(note.key).c_str(),
                    note.velocity, note.start);
        if (onset < 0) {
            std::printf("none");
            ok = false;
        } else {
            std::printf("%.3f s (%+.1f ms)", onset, (onset - note.start) * 1000.0);
        }
        if (note.key >= Sampled::bassZone.lowKey && note.key <= Sampled::bassZone.highKey) {
            double const expected = own * std::pow(2.0, (note.key - Sampled::bassZone.root) / 12.0);
            double const measured = measurePitch(x, at(note.start + 0.05), at(note.end - 0.02), audio.rate, expected);
            double const error = measured > 0 ? (measured / expected - 1.0) * 100.0 : 100.0;
            std::printf(", expected %7.2f Hz, measured %7.2f Hz (%+.2f %%)", expected, measured, error);
            ok = ok && std::abs(error) <= 1.0;
        }
        std::printf("\n");
    }
    // The long sound plays past its file's length only by looping.
    auto const& pad = Sampled::phrase.back();
    double const late = rmsDb(x, at(pad.end - 0.4), at(pad.end - 0.05));
    std::printf("  the held loop from %.1f to %.2f s: %.1f dBFS RMS\n", pad.end - 0.4, pad.end - 0.05, late);
    ok = ok && late > -60.0;
    if (sameAs) {
        auto const other = readWav(*sameAs);
        if (other.rate != audio.rate || other.left.size() != x.size()) {
            std::printf("  %s: %zu frames at %.0f Hz, not %zu at %.0f Hz\n", sameAs->c_str(), other.left.size(),
                        other.rate, x.size(), audio.rate);
            ok = false;
        } else if (levelChange) {
            double const change = rmsDb(x, at(from + 0.1), at(from + 0.9)) - rmsDb(other.left, at(from + 0.1), at(from + 0.9));
            double const still = rmsDb(x, at(from - 0.9), at(from - 0.1)) - rmsDb(other.left, at(from - 0.9), at(from - 0.1));
            std::printf("  against %s: %+.2f dB before %.1f s, %+.2f dB after (expected %+.2f dB)\n", sameAs->c_str(),
                        still, from, change, *levelChange);
            ok = ok && std::abs(still) <= 0.5 && std::abs(change - *levelChange) <= 0.5;
        } else {
            double error = 0.0;
            double signal = 0.0;
            float worst = 0.0F;
            for (std::size_t i = 0; i < x.size(); ++i) {
                double const d = double{x[i]} - other.left[i];
                error += d * d;
                signal += double{other.left[i]} * other.left[i];
                worst = std::max(worst, std::abs(x[i] - other.left[i]));
            }
            double const ratio = error > 0 ? 10 * std::log10(error / signal) : -999.0;
            std::printf("  against %s: difference %.1f dB below the signal, largest %.1f dBFS\n", sameAs->c_str(), -ratio,
                        worst > 0 ? 20 * std::log10(worst) : -999.0);
            if (!alignSamples) {
                ok = ok && (!toleranceDb || ratio <= -*toleranceDb);
            } else {
                // Each note on its own, from just before its onset to just
                // before the next one's, with the other file moved by the
                // fraction of a sample that fits it best.
                double closest = 999.0;
                double alignedError = 0.0;
                for (std::size_t n = 0; n < Sampled::phrase.size(); ++n) {
                    auto const& note = Sampled::phrase[n];
                    std::size_t const begin = at(std::max(0.0, note.start - 0.01));
                    std::size_t const end =
                        n + 1 < Sampled::phrase.size() ? at(Sampled::phrase[n + 1].start - 0.01) : x.size();
                    double const shift = bestShift(x, other.left, begin, end, *alignSamples);
                    double const noteError = differenceEnergy(x, other.left, begin, end, shift);
                    double noteSignal = 0.0;
                    for (std::size_t i = begin; i < end; ++i) {
                        noteSignal += double{other.left[i]} * other.left[i];
                    }
                    double const below = noteError > 0 ? 10 * std::log10(noteSignal / noteError) : 999.0;
                    std::printf("  key %-2d at %.3f s, %s moved %+.2f samples: difference %.1f dB below the signal\n",
                                note.key, note.start, sameAs->c_str(), shift, below);
                    closest = std::min(closest, below);
                    alignedError += noteError;
                }
                double const overall = alignedError > 0 ? 10 * std::log10(signal / alignedError) : 999.0;
                std::printf("  each note aligned: difference %.1f dB below the signal, %.1f dB in the note least alike\n",
                            overall, closest);
                ok = ok && (!toleranceDb || overall >= *toleranceDb) && (!noteToleranceDb || closest >= *noteToleranceDb);
            }
        }
    }
    return check && !ok ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::string_view const command = argc > 1 ? argv[1] : "";
        if (command == "analyse" && argc >= 3) {
            return analyse(argc, argv);
        }
        if (command == "analyse-sampled" && argc >= 3) {
            return analyseSampled(argc, argv);
        }
        if (command == "sampled-phrase" && argc == 3) {
            return writeSampledPhrase(argv[2]);
        }
        juce::ScopedJuceInitialiser_GUI framework;
        if (command == "preset" && argc == 3) {
            return writePreset(argv[2]);
        }
        if (command == "sampled-preset" && (argc == 3 || argc == 5)) {
            return writeSampledPreset(argv[2], samplesOption(argc, argv, 3));
        }
        if (command == "render-sampled" && (argc == 4 || argc == 6)) {
            return renderSampled(argv[2], std::stod(argv[3]), samplesOption(argc, argv, 4));
        }
        if (command == "render" && argc == 4) {
            return render(argv[2], std::stod(argv[3]));
        }
        std::cerr << "usage: morvel_demo preset <bundle.lv2> | render <out.wav> <rate> | analyse <wav> [--check] "
                     "[--silent-after SECONDS] [--same-as WAV] [--transpose SEMITONES] | sampled-preset <bundle.lv2> "
                     "[--samples DIR] | sampled-phrase <script.lua> | render-sampled <out.wav> <rate> [--samples DIR] "
                     "| analyse-sampled <wav> [--check] [--samples DIR] [--same-as WAV [--tolerance-db DB] "
                     "[--align-samples N [--note-tolerance-db DB]] [--level-change DB --from SECONDS]]\n";
        return 2;
    } catch (std::exception const& failure) {
        std::cerr << "morvel_demo: " << failure.what() << "\n";
        return 1;
    }
}
