// The effects' benchmark: Google Benchmark's main, followed by the table of
// each row against its reference plug-in.
#include "Bench/Comparison.h"

int main(int argc, char** argv) { return Vesk::Bench::runBenchmarks(argc, argv); }
