#include <benchmark/benchmark.h>

#include <numeric>
#include <ranges>
#include <vector>

#include "utils/pool.hpp"

namespace tarnwick {
namespace {

// Cost of one ordered parallel map over trivial work: the pool's fixed overhead per round.
static void BM_pool_par_map_trivial(benchmark::State &st) {
    std::vector<uint64_t> in(static_cast<size_t>(st.range(0)));
    std::iota(in.begin(), in.end(), 0);
    for (auto _ : st) {
        auto out = par_map(in, [](uint64_t x) { return x * 3; });
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_pool_par_map_trivial)->Arg(2)->Arg(64)->Arg(4096);

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// About a microsecond of arithmetic that the compiler cannot fold away.
uint64_t busy(uint64_t x, int steps) {
    for (int i = 0; i < steps; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

// A rule round in miniature: `range(0)` items of about a microsecond each, then a few microseconds on
// the calling thread alone, as a search spends between two rounds.
static void BM_pool_round_trip(benchmark::State &st) {
    const size_t n = static_cast<size_t>(st.range(0));
    std::vector<uint64_t> out(n);
    uint64_t seed = 1;
    for (auto _ : st) {
        par_for_each(std::views::iota(size_t{0}, n), [&](size_t i) { out[i] = busy(seed + i, 400); }, 1);
        seed = busy(out[0], 2000);
    }
    benchmark::DoNotOptimize(seed);
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_pool_round_trip)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace tarnwick
