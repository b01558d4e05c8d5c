// One entry point for every benchmark file of tarnwick_bench.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
