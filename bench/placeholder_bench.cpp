#include <benchmark/benchmark.h>

#include "util/error.hpp"

static void BM_ErrorChain(benchmark::State& state) {
    for (auto _ : state) {
        cvsb::Error e("root");
        e.context("outer");
        benchmark::DoNotOptimize(e.chain_text());
    }
}
BENCHMARK(BM_ErrorChain);
