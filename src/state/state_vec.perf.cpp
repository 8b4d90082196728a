/*
 * Google Benchmark timings for phase normalization, hashing and random construction at 1 to 5
 * qubits, that is 2 to 32 amplitudes, all within QrealArray's inline storage. Every benchmark
 * starts from the same fixed key and reports its items as amplitudes processed.
 */
#include <benchmark/benchmark.h>

#include "state/state_vec.hpp"

namespace tarnwick {
namespace {

ChaCha12 bench_rng() { return ChaCha12(std::array<uint8_t, 32>{42}); }

static void BM_state_vec_normalize_arg(benchmark::State &st) {
    ChaCha12 rng = bench_rng();
    StateVec sv = StateVec::from_random(rng, static_cast<uint32_t>(st.range(0)));
    for (auto _ : st) {
        // This repeats on the same vector, so after the first call the phase is already canonical.
        sv.normalize_arg();
        benchmark::DoNotOptimize(sv);
    }
    // Items are iterations times 2^n; for example, 1000 iterations at 5 qubits count as 32000
    // amplitudes.
    st.SetItemsProcessed(st.iterations() << st.range(0));
}
BENCHMARK(BM_state_vec_normalize_arg)->DenseRange(1, 5);

static void BM_state_vec_hash_value(benchmark::State &st) {
    ChaCha12 rng = bench_rng();
    StateVec sv = StateVec::from_random(rng, static_cast<uint32_t>(st.range(0)));
    for (auto _ : st) {
        benchmark::DoNotOptimize(sv);
        benchmark::DoNotOptimize(sv.hash_value());
    }
    st.SetItemsProcessed(st.iterations() << st.range(0));
}
BENCHMARK(BM_state_vec_hash_value)->DenseRange(1, 5);

static void BM_state_vec_from_random(benchmark::State &st) {
    ChaCha12 rng = bench_rng();
    for (auto _ : st) {
        StateVec sv = StateVec::from_random(rng, static_cast<uint32_t>(st.range(0)));
        benchmark::DoNotOptimize(sv);
    }
    st.SetItemsProcessed(st.iterations() << st.range(0));
}
BENCHMARK(BM_state_vec_from_random)->DenseRange(1, 5);

}  // namespace
}  // namespace tarnwick
