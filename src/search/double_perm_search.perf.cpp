#include "search/double_perm_search.hpp"

#include <benchmark/benchmark.h>

#include "circ/gate/gates.hpp"

namespace tarnwick {
namespace {

Evaluator bench_evaluator(unsigned n) {
    ChaCha12 rng(std::array<uint8_t, 32>{42});
    return Evaluator::from_random(rng, n);
}

// A circuit of `len` gates on 3 qubits cycling through h, cx, t.
std::vector<Instr32> bench_circuit(size_t len) {
    const Instr32 pool[] = {Instr32::create(gates::H, {0}), Instr32::create(gates::CX, {0, 1}),
                            Instr32::create(gates::T, {1}), Instr32::create(gates::CX, {2, 0}),
                            Instr32::create(gates::H, {2})};
    std::vector<Instr32> out;
    for (size_t i = 0; i < len; ++i) out.push_back(pool[i % std::size(pool)]);
    return out;
}

// Keying on 3 qubits by circuit length; length 0 tries all 6 relabellings, the others one.
static void BM_double_perm_search_evaluate(benchmark::State &st) {
    const Evaluator ev = bench_evaluator(3);
    const std::vector<Instr32> c = bench_circuit(static_cast<size_t>(st.range(0)));
    Evaluation out;
    for (auto _ : st) {
        ev.evaluate_into(c, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_double_perm_search_evaluate)->Arg(0)->Arg(1)->Arg(3)->Arg(6);

// Keying as the search does it: the forward run of all but the last instruction is shared, and adjoints
// come from the thread's memo.
static void BM_double_perm_search_evaluate_extension(benchmark::State &st) {
    const Evaluator ev = bench_evaluator(3);
    const std::vector<Instr32> c = bench_circuit(static_cast<size_t>(st.range(0)));
    const StateVec prefix = ev.run_forward(std::span<const Instr32>(c.data(), c.size() - 1));
    Evaluation out;
    for (auto _ : st) {
        ev.evaluate_extension(prefix, c, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_double_perm_search_evaluate_extension)->Arg(1)->Arg(3)->Arg(6);

// Lookups of present and absent keys in a map of a million classes, the probes of a large search.
static void BM_double_perm_search_class_map_find(benchmark::State &st) {
    static const CircuitECCMap map = [] {
        CircuitECCMap m;
        for (uint64_t k = 1; k <= (1u << 20); ++k) m.insert_or_assign(k * 0x9E3779B97F4A7C15ull, CircuitECC{});
        return m;
    }();
    uint64_t k = 0;
    for (auto _ : st) {
        k = k * 6364136223846793005ull + 1442695040888963407ull;
        // Every other lookup hits: the multiplier's multiples up to 2^20 are the keys.
        const uint64_t key = (k & 1) ? ((k >> 44) + 1) * 0x9E3779B97F4A7C15ull : k;
        benchmark::DoNotOptimize(map.find(key));
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_double_perm_search_class_map_find);

// The same through the allocating entry point.
static void BM_double_perm_search_evaluate_multiple(benchmark::State &st) {
    const Evaluator ev = bench_evaluator(3);
    const std::vector<Instr32> c = bench_circuit(3);
    for (auto _ : st) benchmark::DoNotOptimize(ev.evaluate_multiple(c));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_double_perm_search_evaluate_multiple);

// A whole search: h, cx, t on 3 qubits up to 3 gates; items are evaluated candidates.
static void BM_double_perm_search_generate(benchmark::State &st) {
    const Evaluator ev = bench_evaluator(3);
    uint64_t evaluated = 0;
    for (auto _ : st) {
        auto r = RawECCs::generate(ev, {gates::H, gates::CX, gates::T}, static_cast<size_t>(st.range(0)));
        evaluated += r.second[1];
        benchmark::DoNotOptimize(r);
    }
    st.SetItemsProcessed(static_cast<int64_t>(evaluated));
}
BENCHMARK(BM_double_perm_search_generate)->Arg(3)->Arg(4);

}  // namespace
}  // namespace tarnwick
