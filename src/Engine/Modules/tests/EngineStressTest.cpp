// An engine core with the real module kinds under load from both of its
// threads at once, for a bounded time (MORVEL_STRESS_SECONDS, 20 by default;
// MORVEL_STRESS_SEED repeats a run's sequence of operations).
//
// The audio thread renders blocks of 64 and 128 frames with random host MIDI
// and automation, reporting a changing workgroup before every block; it and
// the plan's worker count every allocation and every throw while a block
// runs, and every sample the host receives must be finite. The message thread
// makes random operations of the thread contract, well-formed and malformed;
// after each one the graph is the one of the last successful edit, and an
// edit that was refused pushed exactly one GraphError. At the end a fresh
// instrument plays what it should.
//
// Random instruments are drawn from `instrumentKinds`: a new module kind
// joins them with one line there. This suite is its own executable: the first
// engine core of a process installs the module creation functions.

#include "Engine/EngineCore.h"
#include "Engine/Midi.h"
#include "Engine/ModuleCreator.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/Modules/AudioOutputSettings.h"
#include "Engine/Testing/FakeWorkgroup.h"
#include "Logging/Logging.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "Morvel/Testing/LogCapture.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

// ---- throws on the watched threads ---------------------------------------------------

namespace {
// A count and not a flag, so that two watches on one thread may overlap and the thread stays
// watched until both have ended. It is thread-local because the message thread throws on purpose
// while blocks run, and those exceptions must not count.
thread_local int watchingThrows = 0;
// Atomic, since the audio thread and a worker may both add to it. A throw is added at once, unlike
// the allocations, which arrive when a Watch ends.
std::atomic<std::size_t> watchedThrows{0};
} // namespace

/// Every throw allocates its exception here first: counted while the thread
/// is watched, then handed to the C++ runtime's own.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept
{
    using Allocate = void* (*)(std::size_t);
    // RTLD_NEXT finds the next definition after this one in the lookup order, which is the
    // runtime's own; a plain call by name would recurse into this function. The static is
    // initialised once, at the process's first throw, and the language makes that safe when two
    // threads throw together.
    static Allocate const next = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
    // Without the runtime's function there is no memory to build an exception in, and this
    // function may not throw itself, so ending the process is the one way out.
    if (next == nullptr) {
        std::abort();
    }
    // Counting at the allocation catches a throw even when the engine handles it internally and
    // nothing reaches the caller.
    if (watchingThrows > 0) {
        watchedThrows.fetch_add(1);
    }
    return next(size);
}

namespace Vesk::Engine {
namespace {

/// The module kinds of the random instruments, one line each.
constexpr std::string_view instrumentKinds[] = {
    ScriptModule::kindId,
    MidiPatternPlayerModule::kindId,
    KarplusStrongGeneratorModule::kindId,
    NoiseGeneratorModule::kindId,
    ScriptableSamplerModule::kindId,
    SignalGeneratorModule::kindId,
    WavetableSynthModule::kindId,
    ConvolutionModule::kindId,
    DelayModule::kindId,
    DistortionModule::kindId,
    DynamicRangeCompressionModule::kindId,
    FilterModule::kindId,
    GainModule::kindId,
    ParametricEqModule::kindId,
    ReverbModule::kindId,
    TapeDelayModule::kindId,
    GritModule::kindId,
};

// Strings and not views, because the grid edges, signatures and core calls below take std::string.
// At namespace scope the captureless lambdas of operations() can use them too.
std::string const midiInputId{NullGraph::midiInputInstanceId};
std::string const audioOutputId{NullGraph::audioOutputInstanceId};

// ---- watching the audio thread and the worker ---------------------------------------

std::atomic<std::size_t> watchedAllocations{0};

/// Counts allocations and throws on the calling thread while it lives.
class Watch {
public:
    // m_guard is constructed before this body runs and destroyed after the destructor's body, so
    // its counts cover the whole life of the watch and can still be read at the end.
    Watch() noexcept { ++watchingThrows; }
    ~Watch()
    {
        // Frees are added to the same sum, so releasing memory during a block fails the test as
        // well. The sum grows when a watch ends: after each block for the audio thread, at the end
        // of a membership for a worker.
        watchedAllocations.fetch_add(m_guard.allocations() + m_guard.deallocations());
        --watchingThrows;
    }
    // A copy would lower watchingThrows a second time and end the watching early. The worker's
    // watch is therefore built in place with emplace.
    Watch(Watch const&) = delete;
    Watch& operator=(Watch const&) = delete;

private:
    Morvel::Testing::NoAllocationGuard m_guard;
};

/// The host's workgroup: the worker joins it when it starts and whenever the
/// host reports another, so its membership is the span to watch. A plain
/// pointer, as an operating system's handle is (copies synchronise nothing).
thread_local std::optional<Watch> workerWatch;

// Must outlive the tokens and workgroups that point to it. `joins` never goes down, so after the
// run it still tells whether a worker ever joined, even if it has left since.
struct WatchedState {
    std::atomic<int> members{0};
    std::atomic<int> joins{0};
};

// Stands for one membership and is move-only: the declared move operations suppress copying. The
// moved-from token is left with a null state, so that the membership ends once, with whichever
// token holds it last.
struct WatchedToken {
    WatchedState* state = nullptr;
    WatchedToken() = default;
    WatchedToken(WatchedToken&& other) noexcept : state(std::exchange(other.state, nullptr)) {}
    WatchedToken& operator=(WatchedToken&& other) noexcept
    {
        // The membership held so far ends before the other one is taken over; otherwise its member
        // count would never come down.
        reset();
        state = std::exchange(other.state, nullptr);
        return *this;
    }
    ~WatchedToken() { reset(); }
    // Has to run on the thread that joined, because workerWatch is thread-local and another thread
    // would end its own watch, not the worker's. Clearing `state` makes a second call, such as the
    // destructor's after an explicit reset, do nothing.
    void reset() noexcept
    {
        if (state != nullptr) {
            workerWatch.reset();
            state->members.fetch_sub(1);
            state = nullptr;
        }
    }
    explicit operator bool() const noexcept { return state != nullptr; }
};

struct WatchedWorkgroup {
    WatchedState* state = nullptr;
    // Needs a workgroup with a state, as the pointer is used unchecked. The token's old membership
    // is ended first, which also closes the old watch and adds its counts; the new watch starts
    // last. Reset after emplace would throw the new watch away.
    void join(WatchedToken& token) const
    {
        token.reset();
        state->members.fetch_add(1);
        state->joins.fetch_add(1);
        token.state = state;
        workerWatch.emplace();
    }
    void reset() noexcept { state = nullptr; }
    int getMaxParallelThreadCount() const noexcept { return state != nullptr ? 2 : 0; }
    explicit operator bool() const noexcept { return state != nullptr; }
    // Identity is the address of the state, so two handles wrapped around the same state are equal
    // and the two entries of Stress::states are different workgroups.
    bool operator==(WatchedWorkgroup const& other) const noexcept { return state == other.state; }
};

// ---- the engine's surroundings -------------------------------------------------------

struct Changes final : ChangeCollectionWritable {
    // Dropped, as no check here reads the change records and keeping them would take memory in
    // proportion to the run's length.
    void push(ChangeRecord const&) override {}
};
struct Errors final : ErrorCollectionWritable {
    void push(ErrorRecord const& record) override
    {
        // Other error records are ignored, because the random parameter and mapping messages are
        // not what the one-error-per-refused-edit rule is about.
        if (record.getIf<GraphError>() != nullptr) {
            ++graphErrors;
        }
    }
    // A plain int that messageThread reads before and after each operation without
    // synchronisation, so pushes of a GraphError have to come from within the message thread's own
    // calls.
    int graphErrors = 0;
};
/// The pins of a kind, read from one of its modules.
struct Pins {
    std::vector<std::string> audioIn, audioOut, midiIn, midiOut;
};

// Builds a throwaway module outside the engine and copies the pin ids, as the module is gone on
// return. The kind must be one the creator knows, since the result is used unchecked. A pin whose
// type is not Audio is taken for a MIDI pin.
Pins pinsOf(std::string_view kindId)
{
    auto const module = ModuleCreator::createModuleForUUID(std::string(kindId), std::nullopt);
    Pins pins;
    for (auto const& pin : module->getInputs()) {
        (pin.type == ModulePinType::Audio ? pins.audioIn : pins.midiIn).push_back(pin.id);
    }
    for (auto const& pin : module->getOutputs()) {
        (pin.type == ModulePinType::Audio ? pins.audioOut : pins.midiOut).push_back(pin.id);
    }
    return pins;
}

/// What the graph is: its instances with their kinds and its wires.
struct Signature {
    using Wire = std::tuple<char, std::string, std::string, std::string, std::string>; ///< type, from.pin > to.pin
    // Ordered containers make the comparison independent of the order in which the core lists its
    // modules and wires.
    std::map<std::string, std::string> instances;                                    ///< id: kind
    std::set<Wire> wires;
    bool operator==(Signature const&) const = default;

    /// The same graph with the instances renamed.
    Signature renamed(std::map<std::string, std::string> const& ids) const
    {
        // `ids` must name every instance, the two inputs and outputs included, because at() throws
        // for a missing one. With m3 mapped to r7, the wire m3.AO1 > x.AI1 becomes r7.AO1 > x.AI1,
        // with x under its own new name. New names must differ, or two instances would merge into
        // one entry.
        Signature r;
        for (auto const& [id, kind] : instances) {
            r.instances[ids.at(id)] = kind;
        }
        for (auto const& [type, from, source, to, target] : wires) {
            r.wires.insert({type, ids.at(from), source, ids.at(to), target});
        }
        return r;
    }
};

// GoogleTest uses this to print both graphs when the comparison after an operation fails.
std::ostream& operator<<(std::ostream& os, Signature const& s)
{
    for (auto const& [id, kind] : s.instances) {
        os << id << " " << kind << "; ";
    }
    for (auto const& [type, from, source, to, target] : s.wires) {
        os << type << " " << from << "." << source << " > " << to << "." << target << "; ";
    }
    return os;
}

/// A saved instrument, as the application core keeps one.
struct Saved {
    Commands::GridState grid;
    std::vector<ModuleInstanceDescriptor> instances;
    // Taken at the time of the save, so a restore many edits later is checked against what was
    // saved and not against what was read back.
    Signature signature;
};

// ---- the stress -------------------------------------------------------------------------

struct Stress {
    Stress()
        : errors(std::make_shared<Errors>()),
          core(
              [this](MidiEventBuffer& buffer) {
                  // Hands over the events audioThread prepared for this block. They are not
                  // cleared here: the next block draws a new count, and whoever calls process()
                  // without drawing one gets the same events again.
                  for (std::size_t i = 0; i < hostMidiCount; ++i) {
                      buffer.push_back(hostMidi[i]);
                  }
              },
              [this](HostParameterEventBuffer& buffer) {
                  for (std::size_t i = 0; i < automationCount; ++i) {
                      buffer.push_back(automation[i]);
                  }
              },
              [this](float const* samples, std::size_t count, std::size_t channel) {
                  for (std::size_t i = 0; i < count; ++i) {
                      // Counted and not asserted on the spot, since this runs inside the watched
                      // block, where a failing assertion's message would allocate. Relaxed order
                      // is enough because the total is read after the audio thread was joined.
                      if (!std::isfinite(samples[i])) {
                          nonFinite.fetch_add(1, std::memory_order_relaxed);
                      }
                  }
                  if (channel == 0) {
                      // Keeps the left channel's latest block for the tone check at the end of the
                      // test. The copy is bounded by lastBlock, while lastFrames is not, so blocks
                      // have to stay within maxFrames.
                      std::copy_n(samples, std::min(count, lastBlock.size()), lastBlock.begin());
                      lastFrames = count;
                  }
              },
              std::make_shared<Changes>(), errors, std::make_shared<SilentHostAutomation>(), EngineCore::Identity{"stress", false},
              registry, ModuleCreator::getCreatorFunction(), ModuleCreator::getMigrationFunction(),
              [](std::string_view uri) { return boost::filesystem::path(uri); })
    {
        for (auto kind : instrumentKinds) {
            kinds.push_back({std::string(kind), pinsOf(kind)});
        }
        outputPins = pinsOf(AudioOutputModule::kindId).audioIn;
        for (std::size_t i = 0; i < workgroups.size(); ++i) {
            // The workgroup holds the address of its state, which stays valid because `states` is
            // an array inside this object and atomics keep the object from being moved.
            workgroups[i] = concurrency::Workgroup::wrap<WatchedWorkgroup, WatchedToken>(WatchedWorkgroup{&states[i]});
        }
        core.reset(48000.0f, maxFrames);
        // The core's own starting graph is the baseline, so that an operation that leaves the
        // graph alone can be checked even before the first edit.
        expected = current();
    }

    Signature current() const
    {
        Signature s;
        for (auto const& d : core.getInstantiatedModules()) {
            s.instances[d.instanceID] = d.moduleID;
        }
        auto const grid = core.getGridSaveState();
        for (auto const& e : grid.edges.audio) {
            // The order changes here: an edge lists both instances and then both pins, a Wire
            // lists instance and pin of the source, then of the target. randomInstrument has to
            // use the same order or equal graphs would compare unequal.
            s.wires.insert({'a', e.sourceInstance, e.source, e.drainInstance, e.target});
        }
        for (auto const& e : grid.edges.midi) {
            s.wires.insert({'m', e.sourceInstance, e.source, e.drainInstance, e.target});
        }
        return s;
    }

    // ---- the audio thread

    void audioThread()
    {
        // A generator of its own, hiding the member of the same name, which belongs to the message
        // thread. A seed repeats the draws of each thread, but not how the two threads interleave.
        std::minstd_rand random(seed + 1);
        Transport::PlayheadInfo const playhead{};
        for (std::uint64_t n = 0; !stop.load(); ++n) {
            // One half of the handshake with whilePaused: `paused` is raised between two blocks
            // and held until `pause` falls. After that the loop starts over, so `stop` is checked
            // again before another block is rendered.
            if (pause.load()) {
                paused.store(true);
                while (pause.load()) {
                    std::this_thread::yield();
                }
                paused.store(false);
                continue;
            }
            std::size_t const frames = random() % 2 == 0 ? 64 : 128;
            // The events are drawn before the watch begins, so that preparing them is not
            // measured. At most three MIDI events and two automation events are drawn, which fits
            // the arrays of four.
            hostMidiCount = random() % 4;
            for (std::size_t i = 0; i < hostMidiCount; ++i) {
                // Gives 0x80 to 0xEF, the channel voice statuses on all sixteen channels, and no
                // system message. The frame offsets lie inside the block but are not sorted.
                auto const status = static_cast<std::uint8_t>(0x80 + random() % 0x70);
                hostMidi[i] = {random() % frames, MIDI::ump::fromMidi1ChannelVoice(
                                                      status, static_cast<std::uint8_t>(random() % 128),
                                                      static_cast<std::uint8_t>(random() % 128), 0)};
            }
            automationCount = random() % 3;
            for (std::size_t i = 0; i < automationCount; ++i) {
                // Values outside 0 to 1 and a NaN are drawn along with ordinary ones, so the core
                // gets automation it cannot take literally and must still put out finite samples.
                float const values[] = {0.0f, 1.0f, static_cast<float>(random() % 1001) / 1000.0f, -0.5f, 1.5f,
                                        std::numeric_limits<float>::quiet_NaN()};
                automation[i] = {random() % frames,
                                 HostParameterEvent{static_cast<std::uint16_t>(random() % 600),
                                                    values[random() % std::size(values)]}};
            }
            {
                // The inner scope ends the watch before the block is counted. It spans
                // setWorkgroup too, so a change of workgroup may not allocate or throw on the
                // audio thread either.
                Watch const watch;
                // Set before each block, but a different one comes after 64 passes of the loop:
                // passes 0 to 63 report the first workgroup, 64 to 127 the second, 128 the first
                // again.
                core.setWorkgroup(workgroups[(n / 64) % workgroups.size()]);
                core.process(frames, playhead, false);
            }
            blocks.fetch_add(1);
        }
    }

    /// Runs `f` while the audio thread waits between two blocks.
    template <typename F>
    void whilePaused(F&& f)
    {
        // Call it from the message thread while audioThread runs; without that thread the wait
        // below would never end. `f` must not throw, or `pause` would stay set and the audio
        // thread would spin on.
        pause.store(true);
        while (!paused.load()) {
            std::this_thread::yield();
        }
        f();
        pause.store(false);
        // Waits for the audio thread to leave its pause. Otherwise a second call soon after could
        // still see the old `paused` and run its `f` while a block is being rendered.
        while (paused.load()) {
            std::this_thread::yield();
        }
    }

    // ---- random instruments

    std::mt19937_64 random;
    // Never goes back, and serves both the "m" and the "r" names, so a new instance cannot take
    // the id of one that still sits in an older save.
    std::size_t nextId = 0;

    // `n` must not be 0, and so pick() needs a vector that is not empty.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random() % n); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <typename T>
    T const& pick(std::vector<T> const& v) { return v[below(v.size())]; }

    /// A small instrument: one to four modules of random kinds (some kept
    /// from the current graph), the MIDI input fanned out to every module
    /// with a MIDI input, every audio output wired to the audio output or to
    /// a later module, some of them twice, so that wires fan out and in.
    Commands::GridChange randomInstrument(Signature& signature)
    {
        using Type = Commands::GridChange::Vertex::Type;
        struct Member {
            // In a Member, `kind` is an index into `kinds`, and `kept` decides whether the vertex
            // refers to a running instance or asks for a new one.
            std::string id;
            std::size_t kind;
            bool kept;
        };
        std::vector<Member> members;
        for (auto const& d : core.getInstantiatedModules()) {
            // The MIDI input and the audio output are not among `kinds`, so they are never kept
            // here; they get their own vertices below.
            auto const kind = std::find_if(kinds.begin(), kinds.end(), [&](auto const& k) { return k.id == d.moduleID; });
            if (kind != kinds.end() && chance(30)) {
                members.push_back({d.instanceID, static_cast<std::size_t>(kind - kinds.begin()), true});
            }
        }
        // `n` is drawn once, from one to four, and new modules fill up to it. If more were kept
        // already, none is added. Either way there is at least one member, which spoil() relies
        // on.
        for (std::size_t n = 1 + below(4); members.size() < n;) {
            members.push_back({"m" + std::to_string(nextId++), below(kinds.size()), false});
        }
        // Wires run from an earlier member to a later one, so the graph has no cycle. Shuffling
        // lets a kept module end up before or after the new ones instead of always feeding them.
        std::shuffle(members.begin(), members.end(), random);

        Commands::GridChange grid;
        signature = {};
        grid.vertices.push_back(gridVertex(Type::Io, midiInputId, std::string(MidiInputModule::kindId)));
        grid.vertices.push_back(gridVertex(Type::Io, audioOutputId, std::string(AudioOutputModule::kindId)));
        signature.instances = {{midiInputId, std::string(MidiInputModule::kindId)},
                               {audioOutputId, std::string(AudioOutputModule::kindId)}};
        for (auto const& m : members) {
            grid.vertices.push_back(gridVertex(m.kept ? Type::Instance : Type::NewInstance, m.id, kinds[m.kind].id));
            signature.instances[m.id] = kinds[m.kind].id;
        }
        auto audio = [&](std::string const& from, std::string const& source, std::string const& to,
                         std::string const& target) {
            // The set tells whether the wire is new. Two copies may draw the same target, and a
            // grid with the same wire twice would be refused, so the second one is left out of
            // both the grid and the signature.
            if (signature.wires.insert({'a', from, source, to, target}).second) {
                grid.edges.audio.push_back({from, to, source, target});
            }
        };
        auto midi = [&](std::string const& from, std::string const& source, std::string const& to,
                        std::string const& target) {
            if (signature.wires.insert({'m', from, source, to, target}).second) {
                grid.edges.midi.push_back({from, to, source, target});
            }
        };
        for (std::size_t i = 0; i < members.size(); ++i) {
            Pins const& pins = kinds[members[i].kind].pins;
            for (auto const& in : pins.midiIn) {
                midi(midiInputId, "MO1", members[i].id, in);
            }
            for (auto const& out : pins.audioOut) {
                for (int copies = chance(30) ? 2 : 1; copies > 0; --copies) {
                    // a later module with an audio input, else the audio output
                    std::vector<std::size_t> later;
                    // Looks at members after `i` alone, which keeps the wiring free of cycles. For
                    // the last member the list stays empty and the wire goes to the audio output.
                    for (std::size_t j = i + 1; j < members.size(); ++j) {
                        if (!kinds[members[j].kind].pins.audioIn.empty()) {
                            later.push_back(j);
                        }
                    }
                    if (!later.empty() && chance(50)) {
                        auto const& target = members[pick(later)];
                        audio(members[i].id, out, target.id, pick(kinds[target.kind].pins.audioIn));
                    } else {
                        audio(members[i].id, out, audioOutputId, pick(outputPins));
                    }
                }
            }
            for (auto const& out : pins.midiOut) {
                for (std::size_t j = i + 1; j < members.size(); ++j) {
                    for (auto const& in : kinds[members[j].kind].pins.midiIn) {
                        midi(members[i].id, out, members[j].id, in);
                    }
                }
            }
        }
        return grid;
    }

    /// One of the ways a grid change can be wrong (named in `detail`): true
    /// when the edit must be refused, false when the engine drops the wire
    /// and applies the rest.
    bool spoil(Commands::GridChange& grid)
    {
        using Type = Commands::GridChange::Vertex::Type;
        // The last vertex is a member and not the audio output, because randomInstrument lists the
        // two fixed vertices first and adds at least one member after them.
        std::string const member = grid.vertices.back().instanceID;
        struct Way {
            char const* what;
            bool refused;
        };
        // The index of a row is the case number in the switch below, so a new way needs both, in
        // the same place. For a way that is not refused, the signature stays as it was before
        // spoiling, since the bad part must leave no trace in the graph.
        static constexpr Way ways[] = {
            {"a wire from an instance of no vertex", true},
            {"the same vertex twice", true},
            {"the same wire twice", true},
            {"a kind that does not exist", false}, // no instance, the rest applies
            {"a wire from a pin the module lacks", false},
            {"a MIDI wire between audio pins", false},
        };
        std::size_t const way = below(std::size(ways));
        detail = ways[way].what;
        switch (way) {
        case 0: grid.edges.audio.push_back({"ghost", audioOutputId, "AO1", "AI1"}); break;
        case 1: grid.vertices.push_back(grid.vertices.back()); break;
        case 2:
            // There may be no audio wire to repeat, as with an instrument without audio outputs.
            // Then a MIDI wire is repeated, and failing that a ghost wire takes its place, so that
            // the edit is one to be refused in each case.
            if (!grid.edges.audio.empty()) {
                grid.edges.audio.push_back(grid.edges.audio.front());
            } else if (!grid.edges.midi.empty()) {
                grid.edges.midi.push_back(grid.edges.midi.front());
            } else {
                grid.edges.audio.push_back({"ghost", audioOutputId, "AO1", "AI1"});
            }
            break;
        case 3: grid.vertices.push_back(gridVertex(Type::NewInstance, "m" + std::to_string(nextId++), "Instrument/Nothing")); break;
        case 4: grid.edges.audio.push_back({member, audioOutputId, "AO9", "AI1"}); break;
        default: grid.edges.midi.push_back({member, audioOutputId, "AO1", "AI1"}); break;
        }
        return ways[way].refused;
    }

    Saved save() const
    {
        // Grid, descriptors and signature are read one after the other. They describe the same
        // graph because edits come from the message thread, which is the one running this.
        auto const state = core.getGridSaveState();
        Saved saved;
        for (auto const& v : state.vertices) {
            saved.grid.vertices.push_back({v.instanceId, v.annotation});
        }
        for (auto const& e : state.edges.audio) {
            saved.grid.edges.audio.emplace_back(e.sourceInstance, e.drainInstance, e.source, e.target);
        }
        for (auto const& e : state.edges.midi) {
            saved.grid.edges.midi.emplace_back(e.sourceInstance, e.drainInstance, e.source, e.target);
        }
        saved.instances = core.getInstantiatedModules();
        saved.signature = current();
        return saved;
    }

    /// An instance of the graph (sometimes one that is not there) and one of
    /// its parameter ids (sometimes one it does not have).
    std::pair<std::string, std::string> randomParameter()
    {
        auto const instances = core.getInstantiatedModules();
        // pick() needs an instance to be there; the MIDI input and the audio output remain in each
        // graph the operations build. "NOPE" stays the parameter for an unknown instance, for a
        // module without parameters, and in one case out of twenty otherwise.
        std::string const instance = chance(5) ? "ghost" : pick(instances).instanceID;
        std::string parameter = "NOPE";
        if (auto const* module = core.getModuleInstance(instance); module != nullptr && !chance(5)) {
            auto const& parameters = module->getParameters();
            if (!parameters.empty()) {
                parameter = parameters[below(parameters.size())]->id;
            }
        }
        return {instance, parameter};
    }

    // ---- the message thread's operations

    enum class Outcome { Unchanged, Changed, Refused };

    struct Operation {
        char const* name;
        int weight;
        // `next` comes in as a copy of the expected graph and is adopted only if the outcome is
        // Changed. An operation that is refused may therefore leave a half-built graph in it.
        std::function<Outcome(Stress&, Signature& next)> run;
        std::size_t count = 0;
    };

    static std::vector<Operation> operations()
    {
        using O = Outcome;
        return {
            {"grid change", 6,
             [](Stress& s, Signature& next) {
                 auto const grid = s.randomInstrument(next);
                 s.core.onChangeModuleGraph(grid, {});
                 return O::Changed;
             }},
            {"malformed grid change", 2,
             [](Stress& s, Signature& next) {
                 auto grid = s.randomInstrument(next);
                 bool const refused = s.spoil(grid);
                 s.core.onChangeModuleGraph(grid, {});
                 // When the bad part is merely dropped, the rest applies, and `next` already
                 // describes the graph without it.
                 return refused ? O::Refused : O::Changed;
             }},
            {"parameter message", 20,
             [](Stress& s, Signature&) {
                 auto const [instance, parameter] = s.randomParameter();
                 double const doubles[] = {0.0, 1.0, 0.5, -1.0, 2.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()};
                 long long const integers[] = {0, 1, 3, -1, 1000000, std::numeric_limits<long long>::min(),
                                               std::numeric_limits<long long>::max()};
                 // These two exceptions are accepted answers to a bad value; another type would
                 // escape and end the test. Parameter values are not part of a Signature, so the
                 // outcome is Unchanged whatever was sent.
                 try {
                     switch (s.below(3)) {
                     case 0: s.core.onParameterMessage(instance, parameter, doubles[s.below(std::size(doubles))]); break;
                     case 1: s.core.onParameterMessage(instance, parameter, integers[s.below(std::size(integers))]); break;
                     default: s.core.onParameterMessage(instance, parameter, s.chance(50)); break;
                     }
                 } catch (std::invalid_argument const&) { // a value of the wrong kind
                 } catch (std::out_of_range const&) {
                 }
                 // Outside the try block: a gesture must not throw, not even for the ghost
                 // instance or an unknown parameter.
                 if (s.chance(10)) {
                     s.core.onParameterGesture(instance, parameter, s.chance(50));
                 }
                 return O::Unchanged;
             }},
            {"UI MIDI", 10,
             [](Stress& s, Signature&) {
                 // All three bytes span 0 to 255, so many messages have no valid status or carry
                 // data bytes above 127.
                 s.core.onMidiMessage({static_cast<std::uint8_t>(s.below(256)), static_cast<std::uint8_t>(s.below(256)),
                                       static_cast<std::uint8_t>(s.below(256))});
                 return O::Unchanged;
             }},
            {"CC mapping and learn", 6,
             [](Stress& s, Signature&) {
                 auto const [instance, parameter] = s.randomParameter();
                 try {
                     switch (s.below(4)) {
                     case 0: s.core.onParameterMidiMappingMessage(instance, parameter, static_cast<std::uint8_t>(s.below(256))); break;
                     case 1: s.core.onRemoveParameterMidiMappingMessage(instance, parameter); break;
                     case 2: s.core.onArmMidiLearnMessage(instance, parameter); break;
                     default: s.core.onDisarmMidiLearnMessage(); break;
                     }
                 } catch (std::exception const&) { // an unknown parameter or a controller above 127
                 }
                 return O::Unchanged;
             }},
            {"host automation", 6,
             [](Stress& s, Signature&) {
                 auto const [instance, parameter] = s.randomParameter();
                 std::uint16_t const indexes[] = {0, 1, 7, 511, 512, 600, 65535};
                 // Half the draws come from the list of chosen indexes, the other half from 0 to
                 // 519.
                 auto const index = s.chance(50) ? indexes[s.below(std::size(indexes))]
                                                 : static_cast<std::uint16_t>(s.below(520));
                 try {
                     switch (s.below(3)) {
                     case 0: s.core.onAssignHostParameterMessage(instance, parameter, index); break;
                     case 1: s.core.onRenameHostParameterMessage(index, s.chance(20) ? "" : "Name " + std::to_string(index)); break;
                     default: s.core.onRemoveHostParameterMessage(instance, parameter); break;
                     }
                 } catch (std::exception const&) { // an unknown parameter or a slot beyond the host's
                 }
                 return O::Unchanged;
             }},
            {"save", 2,
             [](Stress& s, Signature&) {
                 s.saves.push_back(s.save());
                 // The four latest saves are kept. They outlive later edits and remaps, so a
                 // restore can bring back instances that left the graph long ago.
                 if (s.saves.size() > 4) {
                     s.saves.erase(s.saves.begin());
                 }
                 return O::Unchanged;
             }},
            {"restore", 2,
             [](Stress& s, Signature& next) {
                 if (s.saves.empty()) {
                     return O::Unchanged;
                 }
                 // A copy, since the ghost wire added below must not spoil the stored save for
                 // later restores.
                 Saved saved = s.pick(s.saves);
                 bool const spoilt = s.chance(30);
                 if (spoilt) {
                     saved.grid.edges.audio.emplace_back("ghost", audioOutputId, "AO1", "AI1");
                 }
                 bool const installed = s.core.onRestoreModuleGraph(saved.grid, saved.instances, {}, {}, {}, {});
                 EXPECT_EQ(installed, !spoilt);
                 if (installed) {
                     // The restore reports success by its result, and a rebuild with a fade
                     // follows at once while the audio thread keeps rendering. After a refused
                     // restore the old graph has to stay, so nothing is rebuilt.
                     s.core.updateGraph(true);
                 }
                 next = saved.signature;
                 return spoilt ? O::Refused : O::Changed;
             }},
            {"remap instance ids", 1,
             [](Stress& s, Signature& next) {
                 std::map<std::string, std::string> map;
                 for (auto const& d : s.core.getInstantiatedModules()) {
                     bool const io = d.instanceID == midiInputId || d.instanceID == audioOutputId;
                     map[d.instanceID] = io ? d.instanceID : "r" + std::to_string(s.nextId++);
                 }
                 // More than two entries means there is a module besides the MIDI input and the
                 // audio output. One entry is then removed, so that the map no longer covers the
                 // whole graph.
                 bool const incomplete = s.chance(20) && map.size() > 2;
                 if (incomplete) {
                     map.erase(std::prev(map.end()));
                 }
                 try {
                     s.core.remapInstanceIds(map);
                 } catch (std::invalid_argument const&) {
                     // A throw is right only for the incomplete map. It must leave the graph and
                     // its names untouched and push no GraphError, which the Unchanged outcome has
                     // messageThread check.
                     EXPECT_TRUE(incomplete);
                     return O::Unchanged;
                 }
                 EXPECT_FALSE(incomplete);
                 next = s.expected.renamed(map);
                 return O::Changed;
             }},
            {"update graph", 3,
             [](Stress& s, Signature&) {
                 s.core.updateGraph(s.chance(50));
                 return O::Unchanged;
             }},
            {"timer", 10,
             [](Stress& s, Signature&) {
                 s.core.onTimer();
                 return O::Unchanged;
             }},
            {"reset", 1,
             [](Stress& s, Signature&) {
                 float const rates[] = {44100.0f, 48000.0f, 96000.0f};
                 float const rate = rates[s.below(std::size(rates))];
                 // The core may not be reset while a block is being processed, so this operation
                 // waits for the audio thread; the others run alongside it.
                 s.whilePaused([&] { s.core.reset(rate, maxFrames); });
                 return O::Unchanged;
             }},
        };
    }

    void messageThread(std::chrono::steady_clock::time_point end)
    {
        auto ops = operations();
        int total = 0;
        for (auto const& op : ops) {
            total += op.weight;
        }
        // Stops at the first failure, as the expected graph may be wrong from then on and each
        // later comparison would fail for the same reason.
        while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()) {
            int chosen = static_cast<int>(below(static_cast<std::size_t>(total)));
            auto op = ops.begin();
            // Walks the weights, which add up to 69. A draw of 7 passes the grid change (7 - 6 =
            // 1) and stops at the malformed one, since 1 is below its weight of 2.
            while (chosen >= op->weight) {
                chosen -= op->weight;
                ++op;
            }
            ++op->count;
            int const errorsBefore = errors->graphErrors;
            Signature next = expected;
            detail = "";
            Outcome const outcome = op->run(*this, next);
            int const pushed = errors->graphErrors - errorsBefore;
            // Set up after the operation, because `detail` is filled in while it runs.
            SCOPED_TRACE(std::string(op->name) + " " + detail);
            if (outcome == Outcome::Refused) {
                EXPECT_EQ(pushed, 1) << "a refused edit pushes one GraphError";
            } else {
                EXPECT_EQ(pushed, 0);
            }
            if (outcome == Outcome::Changed) {
                expected = next;
            }
            // Checked after refused and unchanged operations too: a failed edit must leave the
            // graph of the last successful one.
            EXPECT_EQ(current(), expected);
        }
        for (auto const& op : ops) {
            std::printf("%6zu × %s\n", op.count, op.name);
        }
    }

    // The longer of the two block lengths the audio thread draws, and the limit the core is
    // prepared for at each reset.
    static constexpr std::size_t maxFrames = 128;

    SampleManagement::Testing::RecordingSampleRegistry registry;
    std::shared_ptr<Errors> errors;
    // From here to lastFrames the members are plain: the audio thread owns them while it runs, and
    // the test touches them again after joining it.
    std::array<Event<UniversalMidiPacket>, 4> hostMidi{};
    std::size_t hostMidiCount = 0;
    std::array<Event<HostParameterEvent>, 4> automation{};
    std::size_t automationCount = 0;
    std::array<float, maxFrames> lastBlock{};
    std::size_t lastFrames = 0;
    std::atomic<std::size_t> nonFinite{0};
    std::array<WatchedState, 2> states;
    std::array<concurrency::Workgroup, 2> workgroups;
    // Declared after the registry, the event arrays, the states and the workgroups, so it is
    // destroyed before them and its callbacks and worker never see them gone.
    EngineCore core;

    struct KindPins {
        std::string id;
        Pins pins;
    };
    std::vector<KindPins> kinds;
    std::vector<std::string> outputPins;
    std::vector<Saved> saves;
    Signature expected;
    std::string detail; ///< what the last operation did wrong on purpose
    std::uint64_t seed = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
    std::atomic<bool> paused{false};
    std::atomic<std::uint64_t> blocks{0};
};

double setting(char const* name, double fallback)
{
    char const* text = std::getenv(name);
    // Text that is not a number gives 0. A seed passes through a double, which holds whole numbers
    // exactly up to 2^53, so the 32-bit default that was printed can be entered again unchanged.
    return text != nullptr ? std::strtod(text, nullptr) : fallback;
}

/// Sends a float parameter's value in its own unit, normalised as the UI does.
void setFloat(EngineCore& core, std::string const& instance, std::string_view parameterId, float value)
{
    auto const* module = core.getModuleInstance(instance);
    ASSERT_NE(module, nullptr);
    for (auto const& parameter : module->getParameters()) {
        if (parameter->id == parameterId) {
            // The cast is unchecked, so `parameterId` has to name a float parameter.
            auto const& p = static_cast<FloatParameter const&>(*parameter);
            core.onParameterMessage(instance, std::string(parameterId),
                                    double{p.scaler.normalise(DenormalisedValue<float>{value}).value});
            return;
        }
    }
    FAIL() << "no parameter " << parameterId;
}

TEST(EngineStress, BothThreadsUnderRandomLoad)
{
    // Without the trap the allocation counts would stay 0 and the check at the end would pass
    // without having measured anything.
    ASSERT_TRUE(Morvel::Testing::allocationTrapInstalled());
    // The malformed edits are logged by the engine; kept here, so that only
    // the test's own lines reach the output.
    Morvel::Testing::LogCapture<Logging::SeverityLevel> log;
    auto stress = std::make_unique<Stress>();
    Stress& s = *stress;
    s.seed = static_cast<std::uint64_t>(setting("MORVEL_STRESS_SEED", static_cast<double>(std::random_device{}())));
    // Both seeds must be in place before the audio thread starts, since that thread derives its
    // own from `seed`.
    s.random.seed(s.seed);
    double const seconds = setting("MORVEL_STRESS_SECONDS", 20.0);
    std::printf("seed %llu, %.0f s (MORVEL_STRESS_SEED, MORVEL_STRESS_SECONDS)\n",
                static_cast<unsigned long long>(s.seed), seconds);

    std::thread audio([&] { s.audioThread(); });
    s.messageThread(std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    s.stop.store(true);
    // Once joined, the audio thread's plain members can be read and changed from here, and
    // process() may be called on this thread.
    audio.join();
    std::printf("%llu blocks\n", static_cast<unsigned long long>(s.blocks.load()));

    EXPECT_GT(s.blocks.load(), 0u);
    EXPECT_GT(s.states[0].joins.load() + s.states[1].joins.load(), 0) << "workers ran in the host's workgroups";
    EXPECT_EQ(watchedAllocations.load(), 0u) << "allocations while a block ran";
    EXPECT_EQ(watchedThrows.load(), 0u) << "throws while a block ran";
    EXPECT_EQ(s.nonFinite.load(), 0u) << "samples that are not finite";

    // A fresh instrument: MIDI input -> signal generator (a 440 Hz sine at
    // -6 dB) -> audio output at 0 dB.
    s.core.resetModuleGraph();
    // The random run may have left the core at another sample rate. The audio thread is gone, so
    // the reset needs no pause, and whilePaused would wait for ever.
    s.core.reset(48000.0f, Stress::maxFrames);
    using Type = Commands::GridChange::Vertex::Type;
    Commands::GridChange grid;
    grid.vertices = {gridVertex(Type::Io, midiInputId, std::string(MidiInputModule::kindId)),
                     gridVertex(Type::NewInstance, "tone", std::string(SignalGeneratorModule::kindId)),
                     gridVertex(Type::Io, audioOutputId, std::string(AudioOutputModule::kindId))};
    grid.edges.midi = {{midiInputId, "tone", "MO1", "MI1"}};
    grid.edges.audio = {{"tone", audioOutputId, "AO1", "AI1"}};
    int const errorsBefore = s.errors->graphErrors;
    s.core.onChangeModuleGraph(grid, {});
    ASSERT_EQ(s.errors->graphErrors, errorsBefore);
    // The counts still hold what the last random block drew, and the callbacks would replay those
    // events into each block below.
    s.hostMidiCount = 0;
    s.automationCount = 0;
    s.core.onDisarmMidiLearnMessage();
    for (auto id : {AudioOutputParameters::mainVolumeId, AudioOutputParameters::muteId}) {
        s.core.onRemoveHostParameterMessage(audioOutputId, std::string(id)); // else the UI's values go to the host
    }
    // The generator starts inactive. Volume and mute of the audio output are set outright, because
    // the random messages may have left them at other values.
    s.core.onParameterMessage("tone", "OnOff", true);
    setFloat(s.core, "tone", "Volume", -6.0f);
    setFloat(s.core, audioOutputId, AudioOutputParameters::mainVolumeId, 0.0f);
    s.core.onParameterMessage(audioOutputId, std::string(AudioOutputParameters::muteId), false);
    std::vector<float> left;
    // 750 blocks of 128 frames are 96000 samples, two seconds at 48 kHz; the second half, 48000
    // samples, is kept for measuring.
    for (int block = 0; block < 750; ++block) { // two seconds
        s.core.process(Stress::maxFrames, Transport::PlayheadInfo{}, false);
        if (block % 16 == 0) {
            s.core.onTimer();
        }
        if (block >= 375) { // past the fades and ramps
            left.insert(left.end(), s.lastBlock.begin(), s.lastBlock.begin() + static_cast<std::ptrdiff_t>(s.lastFrames));
        }
    }
    // Holds only if the callback delivered a full block each time, which the crossing count needs
    // to stand for one second.
    ASSERT_EQ(left.size(), 375u * Stress::maxFrames);
    float peak = 0.0f;
    int crossings = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        peak = std::max(peak, std::fabs(left[i]));
        // Counts upward crossings, one for each period. Testing `i` first keeps the first sample
        // from reading before the vector's start.
        crossings += i > 0 && left[i - 1] < 0.0f && left[i] >= 0.0f;
    }
    // -6 dB is a factor of about 0.501. The count may be off by one because the window can begin
    // or end beside a crossing.
    EXPECT_NEAR(peak, std::pow(10.0f, -6.0f / 20.0f), 0.005f);
    EXPECT_NEAR(crossings, 440, 1) << "a second of 440 Hz";
}

} // namespace
} // namespace Vesk::Engine
