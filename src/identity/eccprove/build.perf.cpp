#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "circ/gate/gates.hpp"
#include "identity/eccprove/build.hpp"
#include "identity/eccprove/prover_file.hpp"
#include "search/simplify.hpp"

namespace tarnwick {
namespace {

// The classes of h, cx, t on 2 qubits up to 3 gates, searched once (progress lines go to /dev/null).
const ECCs &bench_eccs() {
    static const ECCs eccs = [] {
        ChaCha12 rng(std::array<uint8_t, 32>{7});
        const Evaluator ev = Evaluator::from_random(rng, 2);
        int saved = dup(1), null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        auto r = RawECCs::generate(ev, {gates::H, gates::CX, gates::T}, 3);
        dup2(saved, 1);
        close(null);
        close(saved);
        return simplify(r.first);
    }();
    return eccs;
}

// Items are classes turned into rules and identities.
static void BM_build_prover(benchmark::State &st) {
    const ECCs &eccs = bench_eccs();
    int null = open("/dev/null", O_WRONLY);
    for (auto _ : st) benchmark::DoNotOptimize(build_prover(eccs, null));
    close(null);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * eccs.eccs.size()));
}
BENCHMARK(BM_build_prover)->Unit(benchmark::kMillisecond);

// Bytes of the prover file encoded in memory.
static void BM_build_prover_encode(benchmark::State &st) {
    int null = open("/dev/null", O_WRONLY);
    const IdentityProver p = build_prover(bench_eccs(), null);
    close(null);
    size_t bytes = 0;
    for (auto _ : st) {
        std::vector<uint8_t> out;
        PostcardWriter w(out);
        encode_prover(w, p);
        w.flush();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_build_prover_encode);

}  // namespace
}  // namespace tarnwick
