#include "identity/subcircuit.hpp"

#include <benchmark/benchmark.h>

#include <vector>

#include "circ/gate/gates.hpp"

namespace tarnwick {
namespace {

// A 19-instruction identity on three wires: the longest that a rewriting round takes, so its row of
// COMBINATIONS (354522 subsets) is the largest.
IdentityCirc identity19() {
    auto g = [](const char *name) { return Gate16::from_name_or_fail(name); };
    auto i = [](Gate16 gate, std::initializer_list<uint8_t> q) { return Instr32::create(gate, q); };
    Gate16 h = g("h"), t = g("t"), s = g("s"), z = g("z"), x = g("x"), cx = g("cx");
    std::vector<Instr32> instrs = {i(cx, {0, 1}), i(t, {1}), i(h, {2}),     i(s, {0}),    i(t, {1}),
                                   i(cx, {1, 2}), i(t, {1}), i(cx, {1, 2}), i(t, {1}),    i(x, {2}),
                                   i(s, {0}),     i(t, {1}), i(x, {2}),     i(t, {1}),    i(z, {0}),
                                   i(t, {1}),     i(h, {2}), i(t, {1}),     i(cx, {0, 1})};
    return IdentityCirc::unchecked(Circ::create(std::move(instrs), Permut32::identity(3)));
}

// The filters alone over a whole row, on one thread: what most subsets cost.
static void BM_subcircuit_filters_row19(benchmark::State &st) {
    IdentityCirc id = identity19();
    IdentityWiring wiring(id);
    auto row = combinations(19);
    for (auto _ : st) {
        size_t kept = 0;
        for (uint32_t mask : row) {
            IdentitySubcircuit sub(wiring, mask);
            kept += sub.is_connected() && sub.is_convex();
        }
        benchmark::DoNotOptimize(kept);
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(row.size()));
}
BENCHMARK(BM_subcircuit_filters_row19)->Unit(benchmark::kMillisecond);

// The connected selections of the same row, grown group by group: what a round visits instead.
static void BM_subcircuit_connected_row19(benchmark::State &st) {
    IdentityCirc id = identity19();
    SplitGroups groups(id, SIZE_MAX);
    int64_t visited = 0;
    for (auto _ : st) {
        size_t kept = 0;
        for (size_t g = 0; g < groups.size(); ++g) {
            auto selections = groups.selections(g);
            for (uint32_t mask : selections) kept += IdentitySubcircuit(groups.wiring(), mask).is_convex();
            visited += static_cast<int64_t>(selections.size());
        }
        benchmark::DoNotOptimize(kept);
    }
    st.SetItemsProcessed(visited);
}
BENCHMARK(BM_subcircuit_connected_row19)->Unit(benchmark::kMillisecond);

// One split of a selection of five gates.
static void BM_subcircuit_split(benchmark::State &st) {
    IdentityCirc id = identity19();
    IdentityWiring wiring(id);
    IdentitySubcircuit sub(wiring, 0b1110000001000000001);
    for (auto _ : st) benchmark::DoNotOptimize(sub.split());
}
BENCHMARK(BM_subcircuit_split);

// The whole enumeration on the worker pool, as a rewriting round runs it.
static void BM_subcircuit_par_splits19(benchmark::State &st) {
    IdentityCirc id = identity19();
    combinations(19);
    for (auto _ : st) benchmark::DoNotOptimize(IdentitySubcircuit::par_subcircuit_splits(id));
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(combinations(19).size()));
}
BENCHMARK(BM_subcircuit_par_splits19)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
