#include <benchmark/benchmark.h>

#include <numeric>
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
