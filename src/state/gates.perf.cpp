/*
 * Benchmarks apply_gate on random states of 1 to 5 qubits, for the nine kernel gates and for
 * rz(pi/3) and cz, which have no kernel and take the matrix path. Each iteration applies the gate
 * again to the same evolving state, and throughput counts 2^n amplitudes per iteration.
 */
#include "state/gates.hpp"

#include <benchmark/benchmark.h>

#include "state/state_testing.hpp"

namespace tarnwick {
namespace {

// One gate on the highest qubit (one-qubit gates) or on (highest, 0), through the table lookup as the
// evaluator calls it.
void run_apply(benchmark::State &st, Gate16 g, unsigned nq) {
    const unsigned n = static_cast<unsigned>(st.range(0));
    StateVec s = random_state(n, 1);
    // Two-qubit gates use qubits (n - 1, 0), which are distinct only for n >= 2, so their ranges
    // start at 2.
    const uint8_t q[2] = {static_cast<uint8_t>(n - 1), 0};
    const std::span<const uint8_t> qargs(q, nq);
    for (auto _ : st) {
        apply_gate(s, g, qargs);
        benchmark::DoNotOptimize(s.re.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() << n);
}

#define TW_KERNEL_BENCH(stem, gate, nq, lo)                                               \
    static void BM_gates_##stem(benchmark::State &st) { run_apply(st, gates::gate, nq); } \
    BENCHMARK(BM_gates_##stem)->DenseRange(lo, 5);

TW_KERNEL_BENCH(h, H, 1, 1)
TW_KERNEL_BENCH(x, X, 1, 1)
TW_KERNEL_BENCH(z, Z, 1, 1)
TW_KERNEL_BENCH(t, T, 1, 1)
TW_KERNEL_BENCH(tdg, TDG, 1, 1)
TW_KERNEL_BENCH(s, S, 1, 1)
TW_KERNEL_BENCH(sdg, SDG, 1, 1)
TW_KERNEL_BENCH(swap, SWAP, 2, 2)
TW_KERNEL_BENCH(cx, CX, 2, 2)

static void BM_gates_matrix_1q(benchmark::State &st) { run_apply(st, Gate16::from_name_or_fail("rz(pi/3)"), 1); }
BENCHMARK(BM_gates_matrix_1q)->DenseRange(1, 5);

static void BM_gates_matrix_2q(benchmark::State &st) { run_apply(st, Gate16::from_name_or_fail("cz"), 2); }
BENCHMARK(BM_gates_matrix_2q)->DenseRange(2, 5);

}  // namespace
}  // namespace tarnwick
