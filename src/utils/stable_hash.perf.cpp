/*
 * Times hashing a length-prefixed vector of 8 or 64 Qreal values through StableHasher, with one
 * qreal call per element.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "utils/stable_hash.hpp"

namespace tarnwick {
namespace {

static void BM_stable_hash_qreals(benchmark::State &st) {
    std::vector<Qreal> v(static_cast<size_t>(st.range(0)), Qreal(0.25));
    for (auto _ : st) {
        StableHasher h;
        h.len(v.size());
        // Per-element calls, so this does not use the batched qreals path.
        for (Qreal q : v) h.qreal(q);
        benchmark::DoNotOptimize(h.finish());
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_stable_hash_qreals)->Arg(8)->Arg(64);

}  // namespace
}  // namespace tarnwick
