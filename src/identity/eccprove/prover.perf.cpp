#include "identity/eccprove/prover.hpp"

#include <benchmark/benchmark.h>

#include "circ/gate/gates.hpp"
#include "identity/eccprove/prover_testing.hpp"

namespace tarnwick {
namespace {

using Workload = testing::ProverWorkload;

const Workload &workload(unsigned nqubits) {
    // h, cx, t up to 3 gates
    static const Workload two = testing::prover_workload({gates::H, gates::CX, gates::T}, 2, 3),
                          three = testing::prover_workload({gates::H, gates::CX, gates::T}, 3, 3);
    return nqubits == 2 ? two : three;
}

// One rule round on every identity, all of them proved; items are rounds.
static void BM_prover_apply_rules(benchmark::State &st) {
    const Workload &w = workload(static_cast<unsigned>(st.range(0)));
    IdentityProver p = w.rules_only;
    for (const auto &id : w.identities) p.proved.insert(id);
    size_t found = 0;
    for (auto _ : st) {
        for (const auto &id : w.identities) found += p.par_apply_rules(id, 3).size();
    }
    benchmark::DoNotOptimize(found);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * w.identities.size()));
}
BENCHMARK(BM_prover_apply_rules)->DenseRange(2, 3)->Unit(benchmark::kMillisecond);

// One round on identities of 8 to 12 instructions: two of the longest identities one after the other.
static void BM_prover_apply_rules_long(benchmark::State &st) {
    const Workload &w = workload(3);
    IdentityProver p = w.rules_only;
    for (const auto &id : w.identities) p.proved.insert(id);
    std::vector<IdentityCirc> longer;
    ChaCha12 rng(std::array<uint8_t, 32>{9});
    for (size_t i = w.identities.size() - 4; i < w.identities.size(); ++i)
        for (size_t j = i; j < w.identities.size(); ++j)
            longer.push_back((w.identities[i].circ() + w.identities[j].circ()).rotate_representative(rng));
    size_t found = 0;
    for (auto _ : st) {
        for (const auto &id : longer) found += p.par_apply_rules(id, 3).size();
    }
    benchmark::DoNotOptimize(found);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * longer.size()));
}
BENCHMARK(BM_prover_apply_rules_long)->Unit(benchmark::kMillisecond);

// Every identity added shortest first with budget 3, as a build does; items are identities.
static void BM_prover_add_identities(benchmark::State &st) {
    const Workload &w = workload(static_cast<unsigned>(st.range(0)));
    for (auto _ : st) {
        IdentityProver p = w.rules_only;
        for (const auto &id : w.identities) p.add_identity(id, 3, 50000000);
        benchmark::DoNotOptimize(p.assume.size());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * w.identities.size()));
}
BENCHMARK(BM_prover_add_identities)->DenseRange(2, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
