#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "circ/gate/gates.hpp"
#include "search/simplify.hpp"

namespace tarnwick {
namespace {

// The classes of h, cx, t on 3 qubits up to 4 gates, searched once (progress lines go to /dev/null).
const RawECCs &bench_map() {
    static const RawECCs map = [] {
        ChaCha12 rng(std::array<uint8_t, 32>{42});
        const Evaluator ev = Evaluator::from_random(rng, 3);
        int saved = dup(1), null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        auto r = RawECCs::generate(ev, {gates::H, gates::CX, gates::T}, 4);
        dup2(saved, 1);
        close(null);
        close(saved);
        return std::move(r.first);
    }();
    return map;
}

size_t member_count(const ECCs &eccs) {
    size_t n = 0;
    for (const ECC &e : eccs.eccs) n += e.members.size();
    return n;
}

// Items are circuits read back, sorted and relabelled.
static void BM_eccs_simplify(benchmark::State &st) {
    const RawECCs &map = bench_map();
    size_t n = member_count(simplify(map));
    for (auto _ : st) benchmark::DoNotOptimize(simplify(map));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_eccs_simplify);

// Items are classes put in order, from the order the map holds them in.
static void BM_eccs_sort(benchmark::State &st) {
    const RawECCs &map = bench_map();
    std::vector<ECC> unsorted;
    for (const auto &[key, raw] : map.inner) unsorted.push_back(simplify(raw));
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<ECC> eccs = unsorted;
        st.ResumeTiming();
        sort_eccs(eccs);
        benchmark::DoNotOptimize(eccs);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * unsorted.size()));
}
BENCHMARK(BM_eccs_sort);

// Items are circuits run on the random state.
static void BM_eccs_check(benchmark::State &st) {
    const ECCs eccs = simplify(bench_map());
    ChaCha12 rng(std::array<uint8_t, 32>{1});
    for (auto _ : st) benchmark::DoNotOptimize(eccs.check(rng));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * member_count(eccs)));
}
BENCHMARK(BM_eccs_check);

// Items are circuits written as JSON.
static void BM_eccs_as_quartz(benchmark::State &st) {
    const ECCs eccs = simplify(bench_map());
    for (auto _ : st) benchmark::DoNotOptimize(eccs.as_quartz());
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * member_count(eccs)));
}
BENCHMARK(BM_eccs_as_quartz);

}  // namespace
}  // namespace tarnwick
