#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "circ/gate/gates.hpp"
#include "identity/circuit.hpp"
#include "identity/idcircuit.hpp"

namespace tarnwick {
namespace {

// A circuit of `m` gates on `n` qubits drawn from the search's usual gate set, every qubit used.
Circ bench_circuit(uint8_t n, size_t m) {
    std::mt19937 gen(n * 100 + static_cast<unsigned>(m));
    const Gate16 one[] = {gates::H, gates::T, gates::TDG, gates::X};
    std::vector<Instr32> out;
    for (size_t i = 0; i < m; ++i) {
        auto a = static_cast<uint8_t>(i < n ? i : gen() % n);
        if (gen() % 2 == 0) {
            auto b = static_cast<uint8_t>((a + 1 + gen() % (n - 1)) % n);
            out.push_back(Instr32::create(gates::CX, {a, b}));
        } else {
            out.push_back(Instr32::create(one[gen() % 4], {a}));
        }
    }
    return Circ::new_no_perm(std::move(out));
}

ChaCha12 bench_rng() { return ChaCha12(std::array<uint8_t, 32>{5}); }

// Identities of 2 * range(1) instructions on range(0) qubits, as the prover's rule rounds make them.
static void BM_canonical_rotate_representative(benchmark::State &st) {
    const auto n = static_cast<uint8_t>(st.range(0));
    Circ c = bench_circuit(n, static_cast<size_t>(st.range(1)));
    Circ id = c + c.inverse();
    ChaCha12 rng = bench_rng();
    for (auto _ : st) benchmark::DoNotOptimize(id.rotate_representative(rng));
}
BENCHMARK(BM_canonical_rotate_representative)->ArgsProduct({{2, 3, 4, 5}, {3, 6, 9}});

static void BM_canonical_representative_with_perm(benchmark::State &st) {
    const auto n = static_cast<uint8_t>(st.range(0));
    Circ c = bench_circuit(n, static_cast<size_t>(st.range(1)));
    for (auto _ : st) benchmark::DoNotOptimize(c.representative_with_perm());
}
BENCHMARK(BM_canonical_representative_with_perm)->ArgsProduct({{2, 3, 4, 5}, {3, 6, 9}});

// The identity check alone, for comparison with the canonical search around it.
static void BM_canonical_identity_check(benchmark::State &st) {
    const auto n = static_cast<uint8_t>(st.range(0));
    Circ c = bench_circuit(n, static_cast<size_t>(st.range(1)));
    IdentityCirc id = IdentityCirc::without_check(c + c.inverse());
    ChaCha12 rng = bench_rng();
    for (auto _ : st) benchmark::DoNotOptimize(id.check(rng));
}
BENCHMARK(BM_canonical_identity_check)->ArgsProduct({{2, 5}, {3, 9}});

}  // namespace
}  // namespace tarnwick
