#include "identity/eccprove/prover.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "circ/gate/gates.hpp"
#include "search/double_perm_search.hpp"
#include "search/simplify.hpp"

namespace tarnwick {
namespace {

// The rules and identities of the classes of h, cx, t on `nqubits` qubits up to 3 gates, filed the
// way a prover is built from them; the search's progress lines go to /dev/null.
struct Workload {
    IdentityProver rules_only;
    std::vector<IdentityCirc> identities;
};

Workload make_workload(unsigned nqubits) {
    ChaCha12 rng(std::array<uint8_t, 32>{7});
    const Evaluator ev = Evaluator::from_random(rng, nqubits);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    ECCs eccs = simplify(RawECCs::generate(ev, {gates::H, gates::CX, gates::T}, 3).first);
    dup2(saved, 1);
    close(null);
    close(saved);

    Workload w;
    for (ECC &raw : eccs.eccs) {
        ECC ecc = std::move(raw).simplify_permute();
        for (const ECCMember &c : ecc.members) {
            auto [rep, perm] = Circ::new_no_perm(c.instrs).representative_with_perm();
            std::vector<Circ> others;
            for (const ECCMember &o : ecc.members)
                if (o.instrs != c.instrs) others.push_back(Circ::create(o.instrs, c.perm.inv() * o.perm).permut(perm));
            w.rules_only.circ_map[rep] = std::move(others);
        }
        const ECCMember &first = ecc.members.front();
        Circ initial = Circ::create(first.instrs, first.perm).inverse();
        for (size_t j = 1; j < ecc.members.size(); ++j) {
            const ECCMember &o = ecc.members[j];
            w.identities.push_back((initial + Circ::create(o.instrs, o.perm)).rotate_representative(rng));
        }
    }
    std::sort(w.identities.begin(), w.identities.end());
    w.identities.erase(std::unique(w.identities.begin(), w.identities.end()), w.identities.end());
    return w;
}

const Workload &workload(unsigned nqubits) {
    static const Workload two = make_workload(2), three = make_workload(3);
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
