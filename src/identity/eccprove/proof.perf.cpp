#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "circ/gate/gates.hpp"
#include "identity/eccprove/build.hpp"
#include "identity/eccprove/proof.hpp"
#include "search/double_perm_search.hpp"
#include "search/simplify.hpp"

namespace tarnwick {
namespace {

// Runs `f` with fd 1 sent to /dev/null: the search and the tracker print progress lines there.
template <class F>
auto quiet(F &&f) {
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    struct Restore {
        int saved, null;
        ~Restore() {
            dup2(saved, 1);
            close(null);
            close(saved);
        }
    } restore{saved, null};
    return f();
}

// A prover built from the classes of h, cx, t on 2 qubits up to 4 gates, and the identities of
// those classes that it can derive.
struct Workload {
    IdentityProver prover;
    std::vector<IdentityCirc> derivable;
};

const Workload &workload() {
    static const Workload w = [] {
        ChaCha12 rng(std::array<uint8_t, 32>{7});
        const Evaluator ev = Evaluator::from_random(rng, 2);
        ECCs eccs = quiet([&] { return simplify(RawECCs::generate(ev, {gates::H, gates::CX, gates::T}, 4).first); });
        Workload out;
        int null = open("/dev/null", O_WRONLY);
        out.prover = build_prover(eccs, null);
        close(null);
        for (auto &[identity, first, other] : eccs.to_identity_circuits(rng)) {
            if (!out.prover.prove_identity(identity, 3, 100000)) out.derivable.push_back(identity);
        }
        return out;
    }();
    return w;
}

// Items are proofs exported, the read-only search before each included.
static void BM_proof_export(benchmark::State &st) {
    const Workload &w = workload();
    size_t entries = 0;
    for (auto _ : st) {
        quiet([&] {
            for (const IdentityCirc &i : w.derivable) entries += export_proof(w.prover, i, 3, 100000)->entries.size();
            return 0;
        });
    }
    benchmark::DoNotOptimize(entries);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * w.derivable.size()));
}
BENCHMARK(BM_proof_export)->Unit(benchmark::kMillisecond);

// The read-only search alone on the same identities: the part of an export before tracking.
static void BM_proof_export_search_only(benchmark::State &st) {
    const Workload &w = workload();
    for (auto _ : st) {
        for (const IdentityCirc &i : w.derivable) benchmark::DoNotOptimize(w.prover.prove_identity(i, 3, 100000));
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * w.derivable.size()));
}
BENCHMARK(BM_proof_export_search_only)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
