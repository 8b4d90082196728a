#include "state/order_info.hpp"

#include <benchmark/benchmark.h>

#include "state/state_testing.hpp"

namespace tarnwick {
namespace {

// A cyclic shift of all qubits: every amplitude but the first and last moves.
static void BM_order_info_apply_permutation(benchmark::State &st) {
    const auto n = static_cast<uint8_t>(st.range(0));
    StateVec s = random_state(n, 1);
    std::vector<uint8_t> images(n);
    for (uint8_t k = 0; k < n; ++k) images[k] = static_cast<uint8_t>((k + 1) % n);
    const Permut32 p = Permut32::from_iter(images);
    for (auto _ : st) {
        apply_permutation(s, p);
        benchmark::DoNotOptimize(s.re.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() << n);
}
BENCHMARK(BM_order_info_apply_permutation)->DenseRange(1, 5);

static void BM_order_info_get_orderinfo(benchmark::State &st) {
    const StateVec s = random_state(static_cast<unsigned>(st.range(0)), 1);
    for (auto _ : st) benchmark::DoNotOptimize(get_orderinfo(s));
}
BENCHMARK(BM_order_info_get_orderinfo)->DenseRange(1, 5);

// One class of all qubits: the largest candidate rows, composed one by one as the evaluator reads them.
static void BM_order_info_as_perms_one_class(benchmark::State &st) {
    OrderInfo o = OrderInfo::create(static_cast<size_t>(st.range(0)));
    for (auto _ : st) {
        for (Permut32 p : o.as_perms()) benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_order_info_as_perms_one_class)->DenseRange(1, 5);

}  // namespace
}  // namespace tarnwick
