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
// The signing keys come from the user's key deployment (morvel_keys).

#include "DemoInstrument.h"
#include "Phrase.h"

#include "Plugin/SamplerAudioProcessor.h"

#include <juce_events/juce_events.h>

#include <boost/filesystem/operations.hpp>

#include <sndfile.h>

#include <algorithm>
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

int writePreset(fs::path const& bundle)
{
    std::string const plugin = JucePlugin_LV2URI;
    char const* const prefixes = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                 "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                 "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                 "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n";
    fs::create_directories(bundle);
    std::ofstream manifest((bundle / "manifest.ttl").string());
    manifest << prefixes;
    for (auto const& demo : demoPresets) {
        auto processor = makeDemoProcessor(juce::AudioProcessor::wrapperType_LV2, demo.scripted);
        juce::MemoryBlock chunk;
        processor->getStateInformation(chunk);
        if (chunk.getSize() == 0) {
            std::cerr << "morvel_demo: the processor saved no state (is there a key deployment?)\n";
            return 1;
        }
        // The LV2 wrapper keeps the chunk in this property, in the framework's own base-64 form.
        auto const state = chunk.toBase64Encoding().toStdString();
        std::string const uri = plugin + demo.uriSuffix;
        manifest << "\n<" << uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << plugin << "> ;\n\trdfs:seeAlso <"
                 << demo.file << "> .\n";
        std::ofstream preset((bundle / demo.file).string());
        preset << prefixes << "\n<" << uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << plugin
               << "> ;\n\trdfs:label \"" << demo.label << "\" ;\n\tstate:state [\n\t\t<" << plugin
               << ":StateString> \"" << turtleString(state) << "\"\n\t] .\n";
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

int render(std::string const& path, double rate)
{
    auto processor = makeDemoProcessor(juce::AudioProcessor::wrapperType_Undefined);
    int const block = 512;
    processor->setRateAndBufferSizeDetails(rate, block);
    processor->prepareToPlay(rate, block);
    auto const total = static_cast<std::size_t>(std::llround((Plugin::Demo::phraseSeconds + 0.5) * rate));
    std::vector<float> out(total * 2);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    for (std::size_t at = 0; at < total; at += block) {
        int const frames = static_cast<int>(std::min<std::size_t>(block, total - at));
        buffer.setSize(2, frames, false, false, true);
        midi.clear();
        for (auto const& note : phrase) {
            for (auto [time, on] : {std::pair{note.start, true}, std::pair{note.end, false}}) {
                auto const sample = static_cast<std::size_t>(std::llround(time * rate));
                if (sample >= at && sample < at + static_cast<std::size_t>(frames)) {
                    midi.addEvent(on ? juce::MidiMessage::noteOn(1, note.key, std::uint8_t{100})
                                     : juce::MidiMessage::noteOff(1, note.key),
                                  static_cast<int>(sample - at));
                }
            }
        }
        processor->processBlock(buffer, midi);
        for (int i = 0; i < frames; ++i) {
            out[(at + static_cast<std::size_t>(i)) * 2] = buffer.getSample(0, i);
            out[(at + static_cast<std::size_t>(i)) * 2 + 1] = buffer.getSample(1, i);
        }
        // The message thread's share of the engine's work.
        processor->core().onTimer();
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
    bool ok = true;
    double const peak = peakOf(x, 0, x.size());
    std::printf("%s: %.3f s at %.0f Hz, %zu channels, peak %.1f dBFS\n", path.c_str(),
                static_cast<double>(x.size()) / audio.rate, audio.rate, audio.channels,
                peak > 0 ? 20 * std::log10(peak) : -999.0);
    if (peak < 1e-3) {
        std::printf("  silent\n");
        ok = false;
    }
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

} // namespace

int main(int argc, char** argv)
{
    try {
        std::string_view const command = argc > 1 ? argv[1] : "";
        if (command == "analyse" && argc >= 3) {
            return analyse(argc, argv);
        }
        juce::ScopedJuceInitialiser_GUI framework;
        if (command == "preset" && argc == 3) {
            return writePreset(argv[2]);
        }
        if (command == "render" && argc == 4) {
            return render(argv[2], std::stod(argv[3]));
        }
        std::cerr << "usage: morvel_demo preset <bundle.lv2> | render <out.wav> <rate> | analyse <wav> [--check] "
                     "[--silent-after SECONDS] [--same-as WAV] [--transpose SEMITONES]\n";
        return 2;
    } catch (std::exception const& failure) {
        std::cerr << "morvel_demo: " << failure.what() << "\n";
        return 1;
    }
}
