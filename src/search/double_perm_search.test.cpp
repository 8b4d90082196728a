#include "search/double_perm_search.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "circ/gate/gates.hpp"
#include "state/gates.hpp"
#include "state/order_info.hpp"
#include "state/state_testing.hpp"
#include "utils/fmt_join.hpp"
#include "utils/interrupt.hpp"
#include "utils/interrupt_testing.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

ChaCha12 seeded(uint8_t seed) { return ChaCha12(std::array<uint8_t, 32>{seed}); }

Evaluator evaluator(unsigned n, uint8_t seed = 7) {
    ChaCha12 rng = seeded(seed);
    return Evaluator::from_random(rng, n);
}

Gate16 gate(const char *name) { return *Gate16::from_name(name); }
Instr32 ins(const char *name, std::initializer_list<uint8_t> qs) { return Instr32::create(gate(name), qs); }

std::vector<Instr32> mapped(std::span<const Instr32> c, Permut32 p) {
    std::vector<Instr32> out;
    for (Instr32 i : c) out.push_back(i.apply_permutation(p));
    return out;
}

// A circuit in the frame a pair gives it: instructions through front^-1, then the permutation back * front.
using Framed = std::pair<std::vector<Instr32>, Permut32>;
Framed frame(std::span<const Instr32> c, PermPair p) { return {mapped(c, p.front.inv()), p.back * p.front}; }

// The action of a framed circuit on `s`: its gates, then its permutation, up to global phase.
StateVec run(StateVec s, const Framed &c) {
    for (Instr32 i : c.first) apply_gate(s, i);
    apply_permutation(s, c.second);
    s.normalize_arg();
    return s;
}

// ---------------------------------------------------------------------------------------------------
// Evaluator

TEST(double_perm_search, evaluator_states_are_symmetric_and_canonical) {
    for (unsigned n = 0; n <= 5; ++n) {
        const Evaluator ev = evaluator(n);
        EXPECT_EQ(ev.nqubits(), n);
        EXPECT_TRUE(ev.backtrack_state.check());
        EXPECT_TRUE(get_permutation(ev.backtrack_state).is_identity()) << n;
        for (Permut32 p : Permut32::all(static_cast<uint8_t>(n))) {
            StateVec s = ev.initial_state;
            apply_permutation(s, p);
            EXPECT_EQ(s, ev.initial_state) << n << " " << p.str();
        }
    }
    EXPECT_EQ(evaluator(3, 1), evaluator(3, 1));
    EXPECT_NE(evaluator(3, 1), evaluator(3, 2));
}

TEST(double_perm_search, evaluator_draws_the_symmetric_state_first) {
    for (unsigned n : {0u, 2u, 4u}) {
        ChaCha12 rng = seeded(3), replay = seeded(3);
        const Evaluator ev = Evaluator::from_random(rng, n);
        const StateVec symmetric = StateVec::from_random_symmetric(replay, n);
        StateVec general = StateVec::from_random(replay, n);
        apply_permutation(general, get_permutation(general).inv());
        EXPECT_EQ(ev.initial_state.hash_value(), symmetric.hash_value()) << n;
        EXPECT_EQ(ev.backtrack_state.hash_value(), general.hash_value()) << n;
        EXPECT_EQ(rng.next_u64(), replay.next_u64()) << n;  // and nothing else is drawn
    }
}

// Keying spelled out: every candidate of the forward state's symmetry row runs the adjoints backward and
// is put in canonical order; the key is the first smallest state, the pairs every candidate reaching it.
TEST(double_perm_search, key_is_the_first_smallest_candidate_in_row_order) {
    // The relabelled candidates of a real evaluator tie. A forward state of |000>, which cx(0, 1) leaves as
    // it is, ties every qubit without the circuit being symmetric: there the smallest state must be picked.
    const Evaluator real = evaluator(3);
    Evaluator basis = real;
    basis.initial_state = StateVec::zeros(3);
    basis.initial_state.re[0] = Qreal(1.0);
    const std::vector<std::pair<const Evaluator *, std::vector<Instr32>>> circuits = {
        {&real, {}},
        {&real, {ins("h", {1})}},
        {&real, {ins("h", {0}), ins("h", {2})}},
        {&real, {ins("t", {2}), ins("cx", {0, 1})}},
        {&real, {ins("cx", {0, 1}), ins("cx", {1, 0}), ins("cx", {0, 1})}},
        {&real, {ins("swap", {0, 2}), ins("s", {1}), ins("sdg", {1})}},
        {&basis, {ins("cx", {0, 1})}},
        {&basis, {ins("cx", {2, 1}), ins("t", {0})}},
        {&basis, {ins("h", {1}), ins("cx", {1, 0}), ins("t", {2}), ins("cx", {0, 2})}},
    };
    for (const auto &[evp, c] : circuits) {
        const Evaluator &ev = *evp;
        StateVec forward = ev.initial_state;
        for (Instr32 i : c) apply_gate(forward, i);
        forward.normalize_arg();
        std::optional<StateVec> best;
        std::vector<PermPair> pairs;
        for (Permut32 e : get_orderinfo(forward).as_perms()) {
            StateVec b = ev.backtrack_state;
            apply_permutation(b, e);
            for (auto i = c.rbegin(); i != c.rend(); ++i) apply_gate(b, i->adjoint());
            b.normalize_arg();
            const Permut32 o = get_permutation(b);
            apply_permutation(b, o.inv());
            if (!best || b < *best) {
                best = b;
                pairs = {{o, e.inv()}};
            } else if (b == *best) {
                pairs.push_back({o, e.inv()});
            }
        }
        const Evaluation got = ev.evaluate_multiple(c);
        const std::string text = fmt::format("{}", fjoin(c, " "));
        EXPECT_EQ(got.forward.hash_value(), forward.hash_value()) << text;
        EXPECT_EQ(got.key.hash_value(), best->hash_value()) << text;
        EXPECT_EQ(std::vector<PermPair>(got.pairs.begin(), got.pairs.end()), pairs) << text;
        if (c.empty()) continue;
        // The search's path: the forward run of all but the last instruction, then the extension.
        Evaluation extended;
        const std::span<const Instr32> prefix(c.data(), c.size() - 1);
        ev.evaluate_extension(ev.run_forward(prefix), c, extended);
        EXPECT_TRUE(same_bits(extended.forward, got.forward)) << text;
        EXPECT_TRUE(same_bits(extended.key, got.key)) << text;
        EXPECT_EQ(std::vector<PermPair>(extended.pairs.begin(), extended.pairs.end()), pairs) << text;
    }
}

// A search asks for an adjoint when keying first needs it, as a lone evaluation does: a gate whose
// forward run fails never gets its adjoint registered.
TEST(double_perm_search, search_registers_an_adjoint_only_when_keying_needs_it) {
    GateMatrix m(2, 2);
    m << std::complex<double>(0.6, 0.0), std::complex<double>(0.0, 0.8), std::complex<double>(0.0, 0.8),
        std::complex<double>(0.6, 0.0);
    const Gate16 u = Gate16::create("u_lazy_adj", {}, m);
    const Gate16 nothing = Gate16::create("p_lazy_adj", {}, GateMatrix::Constant(1, 1, {0.0, 1.0}));
    const Evaluator ev = evaluator(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(panic_text([&] {
                  RawECCs::search(ev, std::vector{Instr32::create(u, {0}), Instr32::create(nothing, {})}, 2);
              }),
              "Unsupported number of qubits: 0");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Gate16::from_name("u_lazy_adj\u2020").has_value());
    EXPECT_FALSE(Gate16::from_name("p_lazy_adj\u2020").has_value());
}

TEST(double_perm_search, empty_circuit_pairs_every_candidate_with_its_inverse) {
    for (unsigned n = 0; n <= 5; ++n) {
        const Evaluator ev = evaluator(n);
        const Evaluation e = ev.evaluate_multiple({});
        StateVec forward = ev.initial_state;
        forward.normalize_arg();
        EXPECT_EQ(e.key, ev.backtrack_state);
        EXPECT_EQ(e.forward, forward);
        EXPECT_EQ(ev.initial_key(), ev.backtrack_state.hash_value());
        const auto all = Permut32::all(static_cast<uint8_t>(n));
        ASSERT_EQ(e.pairs.size(), all.size()) << n;
        // Every candidate ties; they come in row order, the identity first.
        std::set<uint32_t> fronts;
        for (const PermPair &p : e.pairs) {
            EXPECT_EQ(p.back, p.front.inv());
            fronts.insert(p.front.raw);
        }
        EXPECT_EQ(fronts.size(), all.size());
        EXPECT_TRUE(e.pairs.front().front.is_identity() && e.pairs.front().back.is_identity());
        const auto [key, f, b, fw] = ev.evaluate({});
        EXPECT_EQ(std::tie(key, f, b, fw), std::tie(e.key, e.pairs.front().front, e.pairs.front().back, e.forward));
    }
}

TEST(double_perm_search, relabelled_circuits_share_key_and_class_frame) {
    const Evaluator ev = evaluator(3);
    const std::vector<std::vector<Instr32>> circuits = {
        {ins("h", {0})},
        {ins("cx", {0, 1}), ins("t", {1})},
        {ins("h", {2}), ins("cx", {2, 0}), ins("t", {0}), ins("cx", {1, 2})},
        {ins("swap", {0, 2}), ins("s", {1})},
    };
    for (const auto &c : circuits) {
        const Evaluation base = ev.evaluate_multiple(c);
        std::set<Framed> frames;
        for (PermPair p : base.pairs) frames.insert(frame(c, p));
        for (Permut32 perm : Permut32::all(3)) {
            const std::vector<Instr32> d = mapped(c, perm);
            const Evaluation e = ev.evaluate_multiple(d);
            EXPECT_EQ(e.key, base.key);
            EXPECT_EQ(e.key.hash_value(), base.key.hash_value());
            std::set<Framed> other;
            for (PermPair p : e.pairs) other.insert(frame(d, p));
            EXPECT_EQ(other, frames) << perm.str();
        }
    }
}

TEST(double_perm_search, evaluator_failures_are_clear) {
    const Evaluator three = evaluator(3);
    const Evaluator six = evaluator(6);
    Evaluator twin = evaluator(3);
    twin.backtrack_state = twin.initial_state;  // every qubit alike: no order decides the front permutation
    ChaCha12 rng = seeded(1);
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] {
             three.evaluate_multiple(std::vector{ins("h", {0}), ins("cx", {1, 3})});
         },
         "Instruction cx(1, 3) acts on qubit 3, but the evaluator has 3 qubits"},
        {[&] { six.initial_key(); },
         "Circuits are keyed on at most 5 qubits (the symmetry table covers 5), but the evaluator has 6"},
        {[&] { twin.evaluate({}); }, "Non-deterministic front permutation detected during evaluation"},
        {[&] { Evaluator::from_random(rng, 9); },
         "An evaluator holds at most 8 qubits, as qubit orderings are permutations; got 9"},
        {[&] { Evaluator::from_random(rng, 64); },
         "Number of qubits too large, resulting in overflow for state vector size."},
    };
    for (const auto &[action, message] : cases) EXPECT_EQ(panic_text(action), message);
}

// ---------------------------------------------------------------------------------------------------
// Raw classes

TEST(double_perm_search, surface_gates_scan_in_given_order) {
    const Instr32 h0 = ins("h", {0}), h1 = ins("h", {1}), cx01 = ins("cx", {0, 1}), t2 = ins("t", {2}),
                  cx12 = ins("cx", {1, 2});
    struct Case {
        std::vector<Instr32> circuit, front, back;
    };
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{h0, h1, cx01}, {h0, h1}, {cx01}},
        {{h0, cx01, t2, cx12}, {h0, t2}, {cx12}},  // cx(0, 1) marks qubit 0 before h(0)
        {{h0, h0}, {h0}, {h0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(circuit_get_surface_gates(c.circuit), c.front);
        const std::vector<Instr32> reversed(c.circuit.rbegin(), c.circuit.rend());
        EXPECT_EQ(circuit_get_surface_gates(reversed), c.back);
    }
}

// The surface gates of every extension, from the scans of the circuit it extends, are those of a scan of
// the whole extension; an instruction without qubits is a surface gate wherever it stands.
TEST(double_perm_search, extension_surface_gates_equal_a_full_scan) {
    const Gate16 phase = Gate16::create("phase_surface_test", {}, GateMatrix::Constant(1, 1, {0.0, 1.0}));
    const std::vector<Instr32> set = {ins("h", {0}), ins("t", {1}), ins("x", {2}), ins("cx", {0, 1}),
                                      ins("cx", {2, 0}), ins("swap", {1, 2}), Instr32::create(phase, {})};
    std::mt19937 rng(5);
    ExtensionSurface surface;
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<Instr32> circuit(rng() % 7);
        for (Instr32 &i : circuit) i = set[rng() % set.size()];
        surface.start(circuit);
        for (Instr32 last : set) {
            std::vector<Instr32> whole = circuit;
            whole.push_back(last);
            surface.extend(last);
            const std::vector<Instr32> reversed(whole.rbegin(), whole.rend());
            const std::string text = fmt::format("{}", fjoin(whole, " "));
            EXPECT_EQ(std::vector<Instr32>(surface.front().begin(), surface.front().end()),
                      circuit_get_surface_gates(whole))
                << text;
            EXPECT_EQ(std::vector<Instr32>(surface.back().begin(), surface.back().end()),
                      circuit_get_surface_gates(reversed))
                << text;
        }
    }
}

TEST(double_perm_search, text_forms) {
    InstrArena arena;
    const InstrList l = arena.cons(ins("cx", {0, 1}), arena.cons(ins("h", {0}), {}));
    const Permut32 id = Permut32::identity(2), sw = Permut32::from_iter({1, 0});
    EXPECT_EQ((CircTriple{id, l, sw}.debug()), "(0 1) h(0) cx(0, 1) (1 0)");
    EXPECT_EQ((CircTriple{id, {}, id}.debug()), "(0 1)  (0 1)");
    CircuitECC ecc;
    ecc.size = 1;
    ecc.front_gates.insert(ins("h", {0}));
    ecc.back_gates.insert(ins("h", {0}));
    ecc.circuits.push_back({id, arena.cons(ins("h", {0}), {}), id});
    EXPECT_EQ(ecc.debug(),
              "CircuitECC { size: 1, front_gates: {h(0)}, back_gates: {h(0)}, circuits: [(0 1) h(0) (0 1)] }");
    EXPECT_EQ(CircuitECC::root(2).debug(),
              "CircuitECC { size: 0, front_gates: {}, back_gates: {}, circuits: [(0 1)  (0 1)] }");
}

TEST(double_perm_search, class_map_keeps_insertion_order_through_growth) {
    CircuitECCMap m;
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k < 100; ++k) keys.push_back(k * 0x9E3779B97F4A7C15ull);
    keys.push_back(16);  // collides with key 0 in a 16-slot index
    for (uint64_t k : keys) m.insert_or_assign(k, CircuitECC::root(static_cast<uint8_t>(k % 3)));
    m.insert_or_assign(keys[5], CircuitECC{});  // replaced in place
    ASSERT_EQ(m.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(m.entry(i).first, keys[i]);
        EXPECT_EQ(m.at(keys[i]).circuits.size(), i == 5 ? 0u : 1u);
    }
    EXPECT_FALSE(m.contains(1));
    EXPECT_EQ(panic_text([&] { m.at(1); }), "no entry found for key");
}

// Thousands of classes fill several blocks; keys that share their low bits, or their high halves, or
// both with one other key, must still find their own class, before and after copies and moves.
TEST(double_perm_search, class_map_finds_every_key_across_blocks) {
    std::vector<uint64_t> keys;
    for (uint64_t k = 1; k <= 9000; ++k) keys.push_back(k * 0x9E3779B97F4A7C15ull);
    for (uint64_t k = 0; k < 40; ++k) keys.push_back((k << 40) | 7);                     // equal low bits
    for (uint64_t k = 0; k < 40; ++k) keys.push_back((uint64_t{5} << 32) | (k << 20));  // equal high halves
    CircuitECCMap m;
    for (size_t i = 0; i < keys.size(); ++i) {
        CircuitECC ecc;
        ecc.size = static_cast<uint32_t>(i);
        m.prefetch_slot(keys[i]);
        m.prefetch_class(keys[i]);
        m.insert_or_assign(keys[i], std::move(ecc));
    }
    const CircuitECCMap copy = m;
    CircuitECCMap moved = std::move(m);
    EXPECT_TRUE(m.empty());  // NOLINT: a moved-from map is empty
    EXPECT_FALSE(m.contains(keys[0]));
    for (const CircuitECCMap *map : {&copy, static_cast<const CircuitECCMap *>(&moved)}) {
        ASSERT_EQ(map->size(), keys.size());
        size_t i = 0;
        for (const auto &[key, ecc] : *map) {
            ASSERT_EQ(key, keys[i]);
            ASSERT_EQ(map->at(key).size, i);
            ++i;
        }
        EXPECT_FALSE(map->contains(0));
        EXPECT_FALSE(map->contains((uint64_t{5} << 32) | 1));
        EXPECT_FALSE(map->contains(uint64_t{41} << 40 | 7));
    }
    moved = copy;
    EXPECT_EQ(moved.at(keys.back()).size, keys.size() - 1);
}

TEST(double_perm_search, add_entry_rejects_a_repeated_surface_gate_on_either_side) {
    const Evaluator ev = evaluator(2);
    RawECCs map = RawECCs::create(ev);
    const Permut32 id = Permut32::identity(2), sw = Permut32::from_iter({1, 0});
    const Instr32 h0 = ins("h", {0}), h1 = ins("h", {1}), x0 = ins("x", {0}), t1 = ins("t", {1});
    const Instr32 t0 = ins("t", {0}), t2 = ins("t", {2}), x2 = ins("x", {2});
    const Permut32 cyc = Permut32::from_iter({1, 2, 0}), id3 = Permut32::identity(3);
    const uint64_t key = 42;
    const std::vector<Instr32> first = {h0, t1};
    ASSERT_TRUE(map.add_entry(key, id, id, {}, first));
    // Front gates {h(0), t(1)}, back gates {t(1), h(0)}.
    struct Case {
        std::vector<Instr32> circuit;
        Permut32 front, back;
        bool filed;
    };
    const std::vector<Case> cases = {
        {{h0, x0}, id, id, false},                         // front h(0) repeats, back x(0) is new
        {{x0, t1}, id, id, false},                         // back t(1) repeats
        {{x0, h1}, sw, id, false},                         // front h(1) maps to h(0) through the front permutation
        {{x0, h1}, id, sw, false},                         // back h(1) maps to h(0) through the back permutation
        {{x0, h1}, id, id, true},  {{x0}, id, id, false},  // x(0) is now a front gate of the class
        // A 3-cycle tells the front permutation's inverse from the back permutation itself.
        {{t2, x2}, cyc, id3, false},  // front t(2) maps to t(1)
        {{x2, t0}, id3, cyc, false},  // back t(0) maps to t(1)
    };
    for (const Case &c : cases) {
        const size_t before = map.inner.at(key).circuits.size();
        EXPECT_FALSE(map.add_entry(key, c.front, c.back, {}, c.circuit));
        EXPECT_EQ(map.inner.at(key).circuits.size(), before + (c.filed ? 1 : 0)) << c.circuit.size();
    }
    const CircuitECC &ecc = map.inner.at(key);
    EXPECT_EQ(std::vector<Instr32>(ecc.front_gates.begin(), ecc.front_gates.end()), (std::vector{h0, t1, x0, h1}));
    EXPECT_EQ(std::vector<Instr32>(ecc.back_gates.begin(), ecc.back_gates.end()), (std::vector{t1, h0, h1, x0}));
    EXPECT_EQ(ecc.size, 2u);
    EXPECT_EQ(map.inner.size(), 2u);
}

TEST(double_perm_search, generate_places_adjoints_and_sorts_by_largest_qubit) {
    const std::vector<std::tuple<std::vector<const char *>, unsigned, std::string>> cases = {
        {{"t"}, 2, "t(0) tdg(0) t(1) tdg(1)"},
        {{"h", "cx"}, 2, "h(0) h(1) cx(0, 1) cx(1, 0)"},
        {{"cx", "s"}, 3, "s(0) sdg(0) s(1) sdg(1) cx(0, 1) cx(1, 0) s(2) sdg(2) cx(0, 2) cx(1, 2) cx(2, 0) cx(2, 1)"},
        {{"h", "h"}, 1, "h(0) h(0)"},
        {{"t", "h"}, 1, "h(0) t(0) tdg(0)"},  // one qubit argument each: by gate index
        {{"cx", "t"}, 0, ""},
    };
    for (const auto &[names, n, text] : cases) {
        std::vector<Gate16> gates;
        for (const char *name : names) gates.push_back(gate(name));
        EXPECT_EQ(fmt::format("{}", fjoin(RawECCs::generate_instructions(gates, n), " ")), text);
    }
    const Gate16 ccx = Gate16::create("ccx_test", {}, GateMatrix::Identity(8, 8));
    const Gate16 phase = Gate16::create("phase_test", {}, GateMatrix::Constant(1, 1, {0.0, 1.0}));
    for (Gate16 g : {ccx, phase}) {
        EXPECT_EQ(panic_text([&] {
                      RawECCs::generate_instructions({gates::H, g}, 0);
                  }),
                  "Only 1 and 2 qubit instructions are supported");
    }
}

TEST(double_perm_search, work_on_one_circuits_extensions_polls) {
    // A set of many instructions makes as many extensions of each circuit, and many gates as many adjoints
    // to look up: the work polls as it goes, not once per circuit.
    const Evaluator ev = evaluator(3);
    const std::vector<Instr32> many(100000, Instr32::create(gates::H, {0}));
    InterruptScope scope(count_poll);
    polls = 0;
    testing::internal::CaptureStdout();
    RawECCs::search(ev, many, 1);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(static_cast<size_t>(polls), many.size() * ev.initial_state.len() / WORK_PER_POLL);
    polls = 0;
    RawECCs::generate_instructions(std::vector<Gate16>(many.size(), gates::H), 1);
    EXPECT_GE(static_cast<size_t>(polls), many.size() / INTERRUPT_STRIDE - 1);
}

// Runs `f` with file descriptor 1 captured; returns what it wrote.
template <class F>
std::string captured_stdout(F &&f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(double_perm_search, search_edge_counts_and_progress) {
    const Evaluator ev = evaluator(2);
    const std::vector<Instr32> set = {ins("h", {0}), ins("h", {1}), ins("cx", {0, 1}), ins("i", {0})};
    std::pair<RawECCs, SearchCounters> r;
    std::string out = captured_stdout([&] { r = RawECCs::search(ev, {}, 3); });
    EXPECT_EQ(out, "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n");
    EXPECT_EQ(r.second, (SearchCounters{1, 0, 0}));
    EXPECT_EQ(r.first.inner.size(), 1u);
    EXPECT_TRUE(r.first.drop);

    for (size_t max_size : {0, 1}) {
        out = captured_stdout([&] { r = RawECCs::search(ev, set, max_size); });
        EXPECT_EQ(out, "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n");
        // h(1) is h(0) relabelled, so its mapped surface gate repeats; i(0) joins the empty circuit's class
        // under both of its pairs, whose mapped surface gates differ.
        EXPECT_EQ(r.second, (SearchCounters{1, 4, 5}));
        EXPECT_EQ(r.first.inner.size(), 3u);
        const CircuitECC &root = r.first.inner.at(ev.initial_key());
        ASSERT_EQ(root.circuits.size(), 3u);
        const Permut32 sw = Permut32::from_iter({1, 0});
        for (size_t k : {1, 2}) EXPECT_EQ(root.circuits[k].instrs(), std::vector{ins("i", {0})});
        EXPECT_EQ(std::tie(root.circuits[2].front_perm, root.circuits[2].back_perm), std::tie(sw, sw));
        EXPECT_EQ(root.size, 0u);
    }
    // The second placement of each gate keys alike and is rejected by its surface gates.
    std::pair<RawECCs, SearchCounters> once = RawECCs::generate(ev, {gates::H, gates::CX}, 2);
    std::pair<RawECCs, SearchCounters> twice = RawECCs::generate(ev, {gates::H, gates::CX, gates::H}, 2);
    EXPECT_EQ(once.second[0], twice.second[0]);
    EXPECT_GT(twice.second[1], once.second[1]);
    EXPECT_EQ(once.first.inner.size(), twice.first.inner.size());
    EXPECT_EQ(panic_text([&] { RawECCs::search(ev, std::vector{ins("h", {2})}, 2); }),
              "Instruction h(2) acts on qubit 2, but the evaluator has 2 qubits");
}

// Every stored circuit keys to its class, and in the class frame acts as the class's first circuit does.
// Breadth-first with the queue rule: classes open in order of size, and the circuits taken are the empty
// one and the first of every class shorter than max_size, each extended by every instruction once.
void expect_breadth_first(const std::pair<RawECCs, SearchCounters> &r, size_t ninstrs, size_t max_size) {
    size_t previous = 0, queued = 0;
    for (const auto &[key, ecc] : r.first.inner) {
        EXPECT_GE(ecc.size, previous);
        previous = ecc.size;
        if (ecc.size > 0 && ecc.size < max_size) ++queued;
    }
    EXPECT_EQ(r.second[0], 1 + queued);
    EXPECT_EQ(r.second[1], r.second[0] * ninstrs);
    EXPECT_GE(r.second[2], r.second[1]);
}

void expect_sound(const Evaluator &ev, const RawECCs &map, bool naive) {
    ChaCha12 rng = seeded(99);
    const StateVec probe = StateVec::from_random(rng, ev.nqubits());
    for (const auto &[key, ecc] : map.inner) {
        ASSERT_FALSE(ecc.circuits.empty());
        EXPECT_EQ(ecc.circuits[0].instrs().size(), ecc.size);
        std::optional<StateVec> expected;
        for (const CircTriple &t : ecc.circuits) {
            const std::vector<Instr32> c = t.instrs();
            EXPECT_EQ(naive ? ev.naive_key(c) : ev.evaluate_multiple(c).key.hash_value(), key) << t.debug();
            EXPECT_EQ(t.front_perm.len(), ev.nqubits());
            const StateVec s = run(probe, frame(c, {t.front_perm, t.back_perm}));
            if (!expected) expected = s;
            EXPECT_TRUE(s.loose_eq(*expected)) << ecc.debug();
        }
    }
}

TEST(double_perm_search, searched_classes_are_sound) {
    for (unsigned n : {2, 3}) {
        const Evaluator ev = evaluator(n);
        std::pair<RawECCs, SearchCounters> opt, naive;
        captured_stdout([&] {
            opt = RawECCs::generate(ev, {gates::H, gates::CX, gates::T}, 3);
            naive = RawECCs::generate_naive(ev, {gates::H, gates::CX, gates::T}, 3);
        });
        expect_sound(ev, opt.first, false);
        expect_sound(ev, naive.first, true);
        const size_t m = RawECCs::generate_instructions({gates::H, gates::CX, gates::T}, n).size();
        expect_breadth_first(opt, m, 3);
        expect_breadth_first(naive, m, 3);
        EXPECT_EQ(naive.second[1], naive.second[2]);
        // Relabelled circuits fall into one class, so the optimized search needs fewer.
        EXPECT_LT(opt.first.inner.size(), naive.first.inner.size());
    }
}

// A progress line "#k Exploring <circuit> (q queued, e ECCs, c circs, p circs perm)": the circuit and k, q, e, c, p.
std::optional<std::pair<std::string, std::array<uint64_t, 5>>> progress_fields(const std::string &l) {
    constexpr std::string_view exploring = " Exploring ";
    std::array<uint64_t, 5> n{};
    int end = 0;
    const size_t at = l.find(exploring), counts = l.rfind(" (");
    if (std::sscanf(l.c_str(), "#%" SCNu64 "%n", &n[0], &end) != 1 || static_cast<size_t>(end) != at ||
        counts == std::string::npos || counts < at + exploring.size()) {
        return std::nullopt;
    }
    end = 0;
    std::sscanf(l.c_str() + counts,
                " (%" SCNu64 " queued, %" SCNu64 " ECCs, %" SCNu64 " circs, %" SCNu64 " circs perm)%n", &n[1], &n[2],
                &n[3], &n[4], &end);
    if (end == 0 || counts + static_cast<size_t>(end) != l.size()) return std::nullopt;
    const size_t first = at + exploring.size();
    return std::pair(l.substr(first, counts - first), n);
}

TEST(double_perm_search, progress_lines_every_400_circuits) {
    const Evaluator ev = evaluator(3);
    std::pair<RawECCs, SearchCounters> r;
    const std::string out = captured_stdout([&] {
        r = RawECCs::generate_naive(ev, {gates::H, gates::CX, gates::T}, 4);
    });
    const size_t m = RawECCs::generate_instructions({gates::H, gates::CX, gates::T}, 3).size();
    std::vector<uint64_t> numbers;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        const auto fields = progress_fields(l);
        ASSERT_TRUE(fields) << l;
        const auto &[circuit, f] = *fields;
        const uint64_t k = f[0];
        numbers.push_back(k);
        // Before circuit k is extended, k circuits have been extended by every instruction, one pair each.
        EXPECT_EQ(f[3], k * m) << l;
        EXPECT_EQ(f[4], f[3]) << l;
        EXPECT_LE(k + 1 + f[1], r.second[0]) << l;  // what is queued is taken later
        EXPECT_LE(f[2], r.first.inner.size()) << l;
        if (k > 0) {
            EXPECT_FALSE(circuit.empty()) << l;
        }
    }
    ASSERT_GT(r.second[0], 800u);
    std::vector<uint64_t> expected;
    for (uint64_t k = 0; k < r.second[0]; k += 400) expected.push_back(k);
    EXPECT_EQ(numbers, expected);
}

}  // namespace
}  // namespace tarnwick
