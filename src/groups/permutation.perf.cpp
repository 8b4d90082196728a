/*
 * Benchmarks composition, inversion and SWAP generation over the cached rows of Permut32::all.
 * Each loop folds its results into a value passed to DoNotOptimize so the work is kept.
 */
#include "groups/permutation.hpp"

#include <benchmark/benchmark.h>

namespace tarnwick {
namespace {

// Composes every permutation of 5 points with every other (the canonical-form inner loop shape).
static void BM_permutation_compose(benchmark::State &st) {
    auto row = Permut32::all(5);
    for (auto _ : st) {
        uint32_t acc = 0;
        for (Permut32 a : row) {
            // Each of the 120 permutations of 5 points is composed with the first 8 of the row,
            // matching the 120 * 8 items counted below.
            for (size_t k = 0; k < 8; ++k) acc ^= (a * row[k]).raw;
        }
        benchmark::DoNotOptimize(acc);
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(row.size()) * 8);
}
BENCHMARK(BM_permutation_compose);

static void BM_permutation_inverse(benchmark::State &st) {
    auto row = Permut32::all(8);
    for (auto _ : st) {
        uint32_t acc = 0;
        for (Permut32 a : row) acc ^= a.inv().raw;
        benchmark::DoNotOptimize(acc);
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(row.size()));
}
BENCHMARK(BM_permutation_inverse);

static void BM_permutation_swaps(benchmark::State &st) {
    auto row = Permut32::all(5);
    for (auto _ : st) {
        unsigned count = 0;
        for (Permut32 a : row) {
            // Summing the first members forces the whole lazy sequence to be produced.
            for (auto pr : a.generate_swaps()) count += pr.first;
        }
        benchmark::DoNotOptimize(count);
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(row.size()));
}
BENCHMARK(BM_permutation_swaps);

}  // namespace
}  // namespace tarnwick
