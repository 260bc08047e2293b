/*
 * Rebuilds a graph so that a pin with several edges of one type is wired to a single inserted
 * splitter or mixer, which takes over those edges. One set of templates serves both directions: a
 * Side type says which edges of a vertex to look at, and a Factory type makes the inserted
 * processor and wires it the right way round. The splice function reads the old graph and fills a
 * new one, vertex by vertex, copying unfanned edges as they are. Audio is handled in stereo pairs,
 * and a pair whose two pins do not match is logged and ends the pass with an exception.
 */
#include "Engine/Splicing.h"

#include "Engine/InsertedProcessors.h"
#include "Logging/Logging.h"

#include <map>
#include <stdexcept>
#include <vector>

namespace Vesk::Engine::GraphTranslation {

namespace {

// Which side of the edges a pass works on: splitters look at the edges
// leaving a vertex, mixers at those entering it.
struct OutgoingSide {
    static auto edges(ProcessorTranslationGraph const& g, ProcessorHandle const& v) { return g.out_edges(v); }
    static std::uint32_t pin(Edge const& e) { return e.sourcePin; }
    // The vertex at the other end of the edge, and the pin there.
    static ProcessorHandle const& far(Edge const& e) { return e.target; }
    static std::uint32_t farPin(Edge const& e) { return e.targetPin; }
    static constexpr char const* mismatch = "Mismatching stereo pair found when creating audio splitters";
};

// Mirror image of OutgoingSide: for an edge from A pin 0 to B pin 2, pin is 2 and farPin is 0.
struct IncomingSide {
    static auto edges(ProcessorTranslationGraph const& g, ProcessorHandle const& v) { return g.in_edges(v); }
    static std::uint32_t pin(Edge const& e) { return e.targetPin; }
    static ProcessorHandle const& far(Edge const& e) { return e.source; }
    static std::uint32_t farPin(Edge const& e) { return e.sourcePin; }
    static constexpr char const* mismatch = "Mismatching stereo pair found when creating audio mixers";
};

// The processor that takes a fanned pin's n edges, and how to wire it.
struct SplitterFactory {
    using Side = OutgoingSide;
    static ProcessorHandle make(WireType type, std::uint32_t n)
    {
        switch (type) {
        case WireType::Midi: return std::make_shared<MidiSplitterProcessor>(n);
        case WireType::Parameter: return std::make_shared<ParameterSplitterProcessor>(n);
        // For audio n counts stereo pairs, not single edges. With n = 3, spliceAudio uses input
        // pins 0 and 1 and output pins 0 to 5.
        default: return std::make_shared<AudioSplitterProcessor>(n, 2);
        }
    }
    // The edge between P's pin and the inserted processor's pin.
    static void link(ProcessorTranslationGraph& g, ProcessorHandle const& p, ProcessorHandle const& inserted,
                     std::uint32_t pin, std::uint32_t insertedPin, WireType type)
    {
        g.addEdge(p, inserted, pin, insertedPin, type);
    }
    // The edge between the inserted processor and the far end of edge e.
    static void relink(ProcessorTranslationGraph& g, ProcessorHandle const& inserted, Edge const& e,
                       std::uint32_t insertedPin, std::uint32_t farPinOffset)
    {
        g.addEdge(inserted, e.target, insertedPin, e.targetPin + farPinOffset, e.type);
    }
};

struct MixerFactory {
    using Side = IncomingSide;
    static ProcessorHandle make(WireType type, std::uint32_t n)
    {
        switch (type) {
        case WireType::Midi: return std::make_shared<MidiMixerProcessor>(n);
        case WireType::Parameter: return std::make_shared<ParameterMixerProcessor>(n);
        default: return std::make_shared<AudioMixerProcessor>(n, 2);
        }
    }
    static void link(ProcessorTranslationGraph& g, ProcessorHandle const& p, ProcessorHandle const& inserted,
                     std::uint32_t pin, std::uint32_t insertedPin, WireType type)
    {
        // Arguments mean the same as in SplitterFactory, but the edge runs the other way, from the
        // inserted processor into p.
        g.addEdge(inserted, p, insertedPin, pin, type);
    }
    static void relink(ProcessorTranslationGraph& g, ProcessorHandle const& inserted, Edge const& e,
                       std::uint32_t insertedPin, std::uint32_t farPinOffset)
    {
        g.addEdge(e.source, inserted, e.sourcePin + farPinOffset, insertedPin, e.type);
    }
};

// The edges of one kind on a vertex's side, by pin (ascending), each pin's in
// edge order: one walk over the vertex's edges, however many pins it fans.
template <typename Side>
class EdgesByPin {
public:
    EdgesByPin(ProcessorTranslationGraph const& g, ProcessorHandle const& v, WireType type)
    {
        for (auto [it, end] = Side::edges(g, v); it != end; ++it) {
            if (it->type == type) {
                m_pins[Side::pin(*it)].push_back(*it);
            }
        }
    }
    auto begin() const { return m_pins.begin(); }
    auto end() const { return m_pins.end(); }
    std::vector<Edge> const& at(std::uint32_t pin) const
    {
        // A pin without edges reads as an empty list, so spliceAudio can ask for a partner pin
        // that is not wired and see a size of 0.
        static std::vector<Edge> const none;
        auto const it = m_pins.find(pin);
        return it == m_pins.end() ? none : it->second;
    }

private:
    std::map<std::uint32_t, std::vector<Edge>> m_pins;
};

[[noreturn]] void mismatchedPair(char const* message)
{
    VESK_LOG_ERROR << message;
    throw std::runtime_error("Invalid stereo pair");
}

// Pin 0 of P wired to pin 0 of both B and C becomes P:0 to S:0, S:0 to B:0 and S:1 to C:0 when
// splitting. The order of the fanned edges decides which pin of S each one gets.
template <typename Factory>
void spliceEvents(ProcessorTranslationGraph const& old, ProcessorTranslationGraph& result, ProcessorHandle const& p,
                  WireType type)
{
    for (auto const& [pin, fanned] : EdgesByPin<typename Factory::Side>(old, p, type)) {
        // An edge has one vertex and one pin on the side being worked on, so a pass meets it once
        // and either copies it here or reroutes it below.
        if (fanned.size() < 2) {
            for (Edge const& e : fanned) {
                result.addEdge(e.source, e.target, e.sourcePin, e.targetPin, e.type);
            }
            continue;
        }
        auto const inserted = Factory::make(type, static_cast<std::uint32_t>(fanned.size()));
        Factory::link(result, p, inserted, pin, 0, type);
        for (std::uint32_t k = 0; k < fanned.size(); ++k) {
            Factory::relink(result, inserted, fanned[k], k, 0);
        }
    }
}

// The even pin of a pair does the work for both. P:0 and P:1 fanned to B:0, B:1 and C:2, C:3 give
// one splitter with n = 2: P feeds S:0 and S:1, then S:0 and S:1 go to B:0 and B:1, S:2 and S:3 to
// C:2 and C:3.
template <typename Factory>
void spliceAudio(ProcessorTranslationGraph const& old, ProcessorTranslationGraph& result, ProcessorHandle const& p)
{
    using Side = typename Factory::Side;
    EdgesByPin<Side> const byPin(old, p, WireType::Audio);
    for (auto const& [pin, fanned] : byPin) {
        // Comes before any pairing check, so a mono edge passes unchanged. If the even pin has one
        // edge and the odd pin two, the even one is copied and the odd pin then throws.
        if (fanned.size() < 2) {
            for (Edge const& e : fanned) {
                result.addEdge(e.source, e.target, e.sourcePin, e.targetPin, e.type);
            }
            continue;
        }
        if (pin % 2 == 1) {
            // Wired together with the even pin before it; an odd pin fanned
            // out alone would otherwise lose its edges without a word.
            if (byPin.at(pin - 1).size() != fanned.size()) {
                mismatchedPair(Side::mismatch);
            }
            continue;
        }
        auto const& partners = byPin.at(pin + 1);
        if (partners.size() != fanned.size()) {
            mismatchedPair(Side::mismatch);
        }
        // Equal counts are not enough: each edge needs a partner to the same processor, one pin
        // higher. An edge to B:0 is satisfied by B:1 but not by B:2 or by C:1.
        for (Edge const& e : fanned) {
            bool const paired = std::any_of(partners.begin(), partners.end(), [&](Edge const& partner) {
                return Side::far(partner) == Side::far(e) && Side::farPin(partner) == Side::farPin(e) + 1;
            });
            if (!paired) {
                mismatchedPair(Side::mismatch);
            }
        }
        auto const inserted = Factory::make(WireType::Audio, static_cast<std::uint32_t>(fanned.size()));
        Factory::link(result, p, inserted, pin, 0, WireType::Audio);
        Factory::link(result, p, inserted, pin + 1, 1, WireType::Audio);
        // Both channels are rebuilt from the even pin's edge, the second with a far pin offset of
        // 1. The partner edges may therefore come in a different order.
        for (std::uint32_t k = 0; k < fanned.size(); ++k) {
            Factory::relink(result, inserted, fanned[k], 2 * k, 0);
            Factory::relink(result, inserted, fanned[k], 2 * k + 1, 1);
        }
    }
}

template <typename Factory>
GraphPtr splice(GraphPtr old)
{
    auto result = std::make_unique<ProcessorTranslationGraph>();
    // Must precede the first addVertex or addEdge, since a vertex gets its rank as it enters.
    // Processors carried over keep their order, and inserted ones rank after them.
    result->inheritCreationOrder(*old);
    // Other vertices enter the result only through their edges; the event input is added outright
    // so that it survives even when nothing is wired to it.
    if (old->eventInputProcessor()) {
        result->addVertex(old->eventInputProcessor());
    }
    for (auto [it, end] = old->vertices(); it != end; ++it) {
        spliceEvents<Factory>(*old, *result, *it, WireType::Midi);
        spliceAudio<Factory>(*old, *result, *it);
        spliceEvents<Factory>(*old, *result, *it, WireType::Parameter);
    }
    result->forgetInheritedOrder();
    return result;
}

} // namespace

GraphPtr spliceSplitters(GraphPtr graph) { return splice<SplitterFactory>(std::move(graph)); }

GraphPtr spliceMixers(GraphPtr graph) { return splice<MixerFactory>(std::move(graph)); }

// The mixer pass sees splitters as ordinary sources. If A's MIDI pin feeds B and C while D also
// feeds B, the first pass puts S behind A, and the second puts a mixer in front of B that takes S
// and D.
GraphPtr spliceMixersAndSplitters(GraphPtr graph) { return spliceMixers(spliceSplitters(std::move(graph))); }

} // namespace Vesk::Engine::GraphTranslation
