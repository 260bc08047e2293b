#pragma once

#include "Engine/ProcessorTranslationGraph.h"

namespace Vesk::Engine::GraphTranslation {

/// A new graph in which no output pin feeds more than one edge: a splitter
/// sits behind every fanned-out pin. Throws std::runtime_error "Invalid
/// stereo pair" (after logging) for a fanned-out audio pair whose two
/// channels are wired differently.
GraphPtr spliceSplitters(GraphPtr graph);

/// The mirror image: a mixer in front of every input pin fed more than once.
GraphPtr spliceMixers(GraphPtr graph);

/// `spliceMixers(spliceSplitters(graph))`: every pin carries at most one edge.
/// Processors without any edge are dropped, the MIDI input excepted.
GraphPtr spliceMixersAndSplitters(GraphPtr graph);

} // namespace Vesk::Engine::GraphTranslation
