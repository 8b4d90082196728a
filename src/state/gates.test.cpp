/*
 * Tests the gate kernels and the matrix path. Each kernel is compared with the matrix path on
 * every ordered placement in states of up to five qubits, and with hand-computed values bit for
 * bit. The matrix path is compared with a separate reference loop that rounds in the same order.
 * Further tests cover argument order in two-qubit gates, the kernel lookup table, panics on bad
 * arguments that must leave the state unchanged, and the work counting of long gate runs.
 */
#include "state/gates.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include "state/state_testing.hpp"
#include "utils/interrupt.hpp"
#include "utils/interrupt_testing.hpp"
#include "utils/panic.hpp"

namespace tarnwick {
namespace {

// Returns every ordered k-tuple of distinct qubits below n in lexicographic order, n!/(n-k)! in
// all. Example n = 3, k = 2: (0,1), (0,2), (1,0), (1,2), (2,0), (2,1).
std::vector<std::vector<uint8_t>> placements(unsigned n, unsigned k) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> q;
    // The lambda takes itself as self in order to recurse: it appends each unused qubit, recurses,
    // then removes that qubit again.
    auto rec = [&](auto &self) -> void {
        if (q.size() == k) return out.push_back(q);
        for (uint8_t v = 0; v < n; ++v) {
            if (std::find(q.begin(), q.end(), v) == q.end()) {
                q.push_back(v);
                self(self);
                q.pop_back();
            }
        }
    };
    rec(rec);
    return out;
}

void multiply_with_registry_matrix(StateVec &s, Gate16 g, std::span<const uint8_t> q) {
    // Goes straight to the registry matrix and skips the kernel table, so kernel results can be
    // compared with the matrix path.
    g.matrix([&](const GateMatrix &m) { multiply(s, q, m); });
}

struct KernelCase {
    const char *name;
    const gates::LazyGate *gate;
    GateKernel kernel;
    unsigned nq;
};
// Lists each built-in kernel with its gate and qubit count; the first test also checks that the
// lookup table maps each gate to its kernel.
const KernelCase KERNELS[] = {
    {"h", &gates::H, perform_h_gate, 1},       {"x", &gates::X, perform_x_gate, 1},
    {"z", &gates::Z, perform_z_gate, 1},       {"t", &gates::T, perform_t_gate, 1},
    {"tdg", &gates::TDG, perform_tdg_gate, 1}, {"s", &gates::S, perform_s_gate, 1},
    {"sdg", &gates::SDG, perform_sdg_gate, 1}, {"swap", &gates::SWAP, perform_swap_gate, 2},
    {"cx", &gates::CX, perform_cx_gate, 2},
};

// The t and tdg kernels use 0.7071067811865476 where their matrices hold ...475, and h rounds its sum before
// the product: a kernel may differ from the matrix path in the last bits only.
TEST(gates, kernels_match_matrix_path_on_every_placement) {
    for (const auto &kc : KERNELS) {
        Gate16 g = *kc.gate;
        EXPECT_EQ(GateFuncs::get().find(g), kc.kernel) << kc.name;
        for (unsigned n = kc.nq; n <= 5; ++n) {
            for (const auto &q : placements(n, kc.nq)) {
                // The seed mixes n with the first and last qubit, so each placement starts from
                // its own state.
                const StateVec start = random_state(n, 1000 * n + q[0] * 10 + q.back());
                StateVec by_kernel = start, by_matrix = start, by_apply = start;
                kc.kernel(by_kernel, q);
                multiply_with_registry_matrix(by_matrix, g, q);
                apply_gate(by_apply, g, q);
                // apply_gate must pick the kernel, so it matches bit for bit; only the comparison
                // with the matrix path allows a 1e-15 tolerance.
                EXPECT_TRUE(same_bits(by_kernel, by_apply)) << kc.name;
                for (size_t i = 0; i < start.len(); ++i) {
                    EXPECT_NEAR(by_kernel.re[i].v, by_matrix.re[i].v, 1e-15) << kc.name << " n=" << n << " i=" << i;
                    EXPECT_NEAR(by_kernel.im[i].v, by_matrix.im[i].v, 1e-15) << kc.name << " n=" << n << " i=" << i;
                }
            }
        }
    }
}

TEST(gates, one_qubit_kernels_follow_their_formulas_to_the_bit) {
    const double c = FRAC_1_SQRT_2;
    struct Case {
        GateKernel kernel;
        std::vector<Amp> in, out;
    } cases[] = {
        {perform_h_gate, {{1.0, 0.0}, {0.0, 0.0}}, {{c, 0.0}, {c, 0.0}}},
        // sum first, then the product: 0.1*c + 0.7*c would end in ...308 and ...309 differently
        {perform_h_gate,
         {{0.1, -0.3}, {0.7, 0.2}},
         {{0x1.21a1851ff630ap-1, -0x1.21a1851ff6309p-4}, {-0x1.b27247aff148fp-2, -0x1.6a09e667f3bcdp-2}}},
        {perform_x_gate, {{0.1, -0.3}, {0.7, -0.0}}, {{0.7, -0.0}, {0.1, -0.3}}},
        {perform_z_gate, {{0.5, 0.5}, {0.0, 0.0}}, {{0.5, 0.5}, {-0.0, -0.0}}},
        {perform_z_gate, {{0.5, 0.5}, {-1.0, 0.25}}, {{0.5, 0.5}, {1.0, -0.25}}},
        {perform_t_gate, {{0.1, -0.3}, {0.7, 0.2}}, {{0.1, -0.3}, {0x1.6a09e667f3bccp-2, 0x1.45d5b5c3f4f6cp-1}}},
        {perform_tdg_gate, {{0.1, -0.3}, {0.7, 0.2}}, {{0.1, -0.3}, {0x1.45d5b5c3f4f6cp-1, -0x1.6a09e667f3bccp-2}}},
        {perform_s_gate, {{0.5, 0.0}, {-1.0, 0.0}}, {{0.5, 0.0}, {-0.0, -1.0}}},
        {perform_s_gate, {{0.5, 0.0}, {-0.0, -0.0}}, {{0.5, 0.0}, {0.0, -0.0}}},
        {perform_s_gate, {{0.5, 0.0}, {0.0, -1.0}}, {{0.5, 0.0}, {1.0, 0.0}}},
        {perform_sdg_gate, {{0.5, 0.0}, {0.0, 0.0}}, {{0.5, 0.0}, {0.0, -0.0}}},
        {perform_sdg_gate, {{0.5, 0.0}, {-1.0, 0.0}}, {{0.5, 0.0}, {0.0, 1.0}}},
        {perform_sdg_gate, {{0.5, 0.0}, {0.0, -1.0}}, {{0.5, 0.0}, {-1.0, 0.0}}},
    };
    // Every case is a one-qubit state, so qubit 0 is the only possible argument.
    const std::vector<uint8_t> q0 = {0};
    for (size_t i = 0; i < std::size(cases); ++i) {
        StateVec s = make_state(cases[i].in);
        cases[i].kernel(s, q0);
        EXPECT_TRUE(same_bits(s, make_state(cases[i].out))) << "case " << i;
    }
}

// Amplitude i holds (i, -i): the result shows where each amplitude went.
TEST(gates, two_qubit_kernels_exchange_the_right_pairs) {
    struct Case {
        GateKernel kernel;
        unsigned n;
        std::vector<uint8_t> qargs;
        std::vector<size_t> source;  // amplitude i of the result comes from source[i]
    } cases[] = {
        {perform_cx_gate, 2, {1, 0}, {0, 1, 3, 2}},
        {perform_cx_gate, 2, {0, 1}, {0, 3, 2, 1}},
        {perform_swap_gate, 2, {0, 1}, {0, 2, 1, 3}},
        {perform_swap_gate, 2, {1, 0}, {0, 2, 1, 3}},
        {perform_cx_gate, 3, {2, 0}, {0, 1, 2, 3, 5, 4, 7, 6}},
        {perform_swap_gate, 3, {0, 2}, {0, 4, 2, 6, 1, 5, 3, 7}},
    };
    for (auto &c : cases) {
        // Example cx (1, 0) on 2 qubits: the control is bit 1, so amplitudes 2 and 3 swap and
        // source is {0, 1, 3, 2}.
        std::vector<Amp> amps(size_t{1} << c.n), want(amps.size());
        for (size_t i = 0; i < amps.size(); ++i) amps[i] = {double(i), -double(i)};
        for (size_t i = 0; i < amps.size(); ++i) want[i] = amps[c.source[i]];
        StateVec s = make_state(amps);
        c.kernel(s, c.qargs);
        EXPECT_TRUE(same_bits(s, make_state(want))) << "n=" << c.n << " q=" << int(c.qargs[0]) << int(c.qargs[1]);
        // The same exchange is repeated through an instruction, which checks that Instr32 keeps
        // the argument order.
        Gate16 g = c.kernel == perform_cx_gate ? gates::CX.get() : gates::SWAP.get();
        StateVec by_instr = make_state(amps);
        apply_gate(by_instr, Instr32::create(g, c.qargs));
        EXPECT_TRUE(same_bits(by_instr, make_state(want)));
    }
}

// Fills an n by n matrix row by row, reading n*n values from entries.
GateMatrix by_rows(int n, std::initializer_list<std::complex<double>> entries) {
    GateMatrix m(n, n);
    auto it = entries.begin();
    for (int r = 0; r < n; ++r) {
        for (int col = 0; col < n; ++col) m(r, col) = *it++;
    }
    return m;
}

TEST(gates, matrix_path_takes_the_first_argument_as_high_bit) {
    const uint8_t q01[] = {0, 1}, q10[] = {1, 0};
    // cz is symmetric in its two qubits, so both argument orders must give identical bits.
    GateMatrix cz = by_rows(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1});
    StateVec a = random_state(3, 7), b = a;
    multiply(a, q01, cz);
    multiply(b, q10, cz);
    EXPECT_TRUE(same_bits(a, b));

    // Row 1 also picks up amplitude 0: not symmetric under exchanging the qubits.
    GateMatrix lopsided = by_rows(4, {1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // Only amplitude 0 is non-zero, so the result shows where row 1 sent its copy of it.
    StateVec c = make_state({{1, 0}, {0, 0}, {0, 0}, {0, 0}}), d = c;
    multiply(c, q01, lopsided);
    multiply(d, q10, lopsided);
    // matrix index 1 has the second argument set: state index 2 for (0, 1), 1 for (1, 0)
    EXPECT_TRUE(same_bits(c, make_state({{1, 0}, {0, 0}, {1, 0}, {0, 0}})));
    EXPECT_TRUE(same_bits(d, make_state({{1, 0}, {1, 0}, {0, 0}, {0, 0}})));
}

// A Toffoli matrix flips its last argument when the first two are set; with non-zero amplitudes the
// products by 0 and 1 leave every value exact.
TEST(gates, three_qubit_matrix_on_every_placement) {
    // Rows 6 and 7 of the identity are exchanged; these are the matrix indices with both of the
    // first two arguments set.
    GateMatrix toffoli = GateMatrix::Identity(8, 8);
    toffoli(6, 6) = toffoli(7, 7) = 0;
    toffoli(6, 7) = toffoli(7, 6) = 1;
    for (unsigned n = 3; n <= 5; ++n) {
        for (const auto &q : placements(n, 3)) {
            StateVec s = random_state(n, n * 100 + q[0] * 9 + q[1] * 3 + q[2]), before = s;
            multiply(s, q, toffoli);
            size_t c0 = size_t{1} << q[0], c1 = size_t{1} << q[1], t = size_t{1} << q[2];
            for (size_t i = 0; i < s.len(); ++i) {
                // When both control bits are set, the amplitude comes from the index with the
                // target bit flipped; otherwise it stays in place.
                size_t from = (i & c0) && (i & c1) ? i ^ t : i;
                EXPECT_EQ(s.re[i].v, before.re[from].v);
                EXPECT_EQ(s.im[i].v, before.im[from].v);
            }
        }
    }
}

// The matrix product as written: groups from the bases whose argument bits are clear, in increasing order;
// w_r starts from the product of column 0 and adds the others in column order, each operation rounded.
TEST(gates, matrix_path_follows_its_formula_to_the_bit) {
    // A fixed seed makes the random matrices and states reproducible.
    std::mt19937_64 gen(23);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (unsigned k = 1; k <= 3; ++k) {
        const int d = 1 << k;
        GateMatrix m(d, d);
        for (int r = 0; r < d; ++r) {
            for (int c = 0; c < d; ++c) m(r, c) = {u(gen), u(gen)};
        }
        for (unsigned n = k; n <= 4; ++n) {
            for (const auto &q : placements(n, k)) {
                const StateVec start = random_state(n, gen());
                StateVec want = start;
                // argmask marks every argument bit; skipping bases that have any of them set
                // leaves exactly one base per group.
                size_t argmask = 0;
                for (uint8_t b : q) argmask |= size_t{1} << b;
                for (size_t base = 0; base < start.len(); ++base) {
                    if (base & argmask) continue;
                    std::vector<size_t> idx(d);
                    for (int j = 0; j < d; ++j) {
                        idx[j] = base;
                        for (unsigned t = 0; t < k; ++t) {
                            // Bit k-1-t of j selects qubit q[t], so q[0] is the most significant
                            // bit of the matrix index.
                            if ((j >> (k - 1 - t)) & 1) idx[j] |= size_t{1} << q[t];
                        }
                    }
                    for (int r = 0; r < d; ++r) {
                        double sr = 0, si = 0;
                        for (int c = 0; c < d; ++c) {
                            const double mr = m(r, c).real(), mi = m(r, c).imag();
                            const double vr = start.re[idx[c]].v, vi = start.im[idx[c]].v;
                            const double pr = mr * vr - mi * vi;
                            const double pi = mi * vr + mr * vi;
                            // The product for column 0 starts the sum instead of being added to 0,
                            // so a -0.0 result keeps its sign, as in multiply_fixed.
                            sr = c == 0 ? pr : sr + pr;
                            si = c == 0 ? pi : si + pi;
                        }
                        // want is written row by row while every read comes from start, so later
                        // rows of the group still see the old values.
                        want.re[idx[r]] = sr;
                        want.im[idx[r]] = si;
                    }
                }
                StateVec got = start;
                multiply(got, q, m);
                EXPECT_TRUE(same_bits(got, want)) << "k=" << k << " n=" << n;
            }
        }
    }
}

TEST(gates, user_gate_equal_to_cx_uses_its_kernel) {
    // Creating a gate with cx's matrix under another name yields the same Gate16 as cx, so that
    // gate reaches cx's kernel.
    Gate16 mine = Gate16::create("mycx", {}, by_rows(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(mine, gates::CX.get());
    Gate16 cz = Gate16::from_name_or_fail("cz");
    // cz has no kernel; index 0 and the large index 60000 must also give nullptr.
    EXPECT_EQ(GateFuncs::get().find(cz), nullptr);
    EXPECT_EQ(GateFuncs::get().find(Gate16{0}), nullptr);
    EXPECT_EQ(GateFuncs::get().find(Gate16{60000}), nullptr);
}

void expect_panic_unchanged(const std::function<void(StateVec &)> &f, const std::string &message) {
    // The state has 3 qubits, so any qubit argument of 3 or more is out of range.
    StateVec s = random_state(3, 42);
    const StateVec before = s;
    try {
        f(s);
        // Reached only when f returns without panicking.
        ADD_FAILURE() << "no failure, expected " << message;
    } catch (const Panic &e) {
        EXPECT_EQ(e.message(), message);
    }
    // Checked in both outcomes: the state must be bit-identical to the copy taken before.
    EXPECT_TRUE(same_bits(s, before)) << message;
}

TEST(gates, bad_arguments_fail_before_any_change) {
    using Q = std::vector<uint8_t>;
    Gate16 cz = Gate16::from_name_or_fail("cz"), rz = Gate16::from_name_or_fail("rz(pi/3)");
    struct Case {
        std::function<void(StateVec &)> f;
        const char *message;
    } cases[] = {
        {[](StateVec &s) { apply_gate(s, gates::H, Q{3}); },
         "Qubit argument 3 is out of range for a state of 3 qubits"},
        {[](StateVec &s) { apply_gate(s, gates::T, Q{200}); },
         "Qubit argument 200 is out of range for a state of 3 qubits"},
        {[](StateVec &s) {
             // The range check reports the first offending qubit: 0 passes and 5 fails.
             apply_gate(s, gates::CX, Q{0, 5});
         },
         "Qubit argument 5 is out of range for a state of 3 qubits"},
        {[](StateVec &s) {
             // Both qubits are in range, so the duplicate is what check_qargs reports on the
             // kernel path.
             apply_gate(s, gates::SWAP, Q{2, 2});
         },
         "Qubit arguments must be distinct, got 2 twice"},
        {[&](StateVec &s) {
             // On the matrix path cz's 4x4 shape passes, and the group constructor then rejects
             // the duplicate.
             apply_gate(s, cz, Q{1, 1});
         },
         "Qubit arguments must be distinct, got 1 twice"},
        {[&](StateVec &s) { apply_gate(s, rz, Q{7}); }, "Qubit argument 7 is out of range for a state of 3 qubits"},
        {[](StateVec &s) {
             // Kernels check the argument count before the range, so h given two qubits fails with
             // the kernel's count message.
             apply_gate(s, gates::H, Q{0, 1});
         },
         "Gate kernel for h takes 1 qubit argument, got 2"},
        {[](StateVec &s) { apply_gate(s, gates::Z, Q{}); }, "Gate kernel for z takes 1 qubit argument, got 0"},
        {[](StateVec &s) { apply_gate(s, gates::CX, Q{0}); }, "Gate kernel for cx takes 2 qubit arguments, got 1"},
        {[](StateVec &s) {
             // Calling the kernel directly goes through the same count check.
             perform_swap_gate(s, Q{0, 1, 2});
         },
         "Gate kernel for swap takes 2 qubit arguments, got 3"},
        {[&](StateVec &s) { apply_gate(s, cz, Q{0}); }, "assertion failed: matrix.nrows() == 2 && matrix.ncols() == 2"},
        {[&](StateVec &s) {
             // A one-qubit matrix given two arguments fails the 4x4 shape check before any qubit
             // is examined.
             apply_gate(s, rz, Q{0, 1});
         },
         "assertion failed: matrix.nrows() == 4 && matrix.ncols() == 4"},
        {[&](StateVec &s) {
             apply_gate(s, cz, Q{0, 1, 2});
         },
         "assertion failed: matrix.nrows() == 8 && matrix.ncols() == 8"},
        {[](StateVec &s) { multiply(s, Q{}, GateMatrix::Identity(1, 1)); }, "Unsupported number of qubits: 0"},
        {[](StateVec &s) {
             // Four arguments are rejected by the switch before any shape check.
             multiply(s, Q{0, 1, 2, 3}, GateMatrix::Identity(16, 16));
         },
         "Unsupported number of qubits: 4"},
    };
    for (auto &c : cases) expect_panic_unchanged(c.f, c.message);
}

TEST(gates, long_runs_count_amplitudes_as_work) {
    const Instr32 h = Instr32::create(gates::H, {0}), cx = Instr32::create(gates::CX, {1, 0});
    // count_poll is installed for this scope, so each poll raises polls.
    InterruptScope scope(count_poll);
    // (state qubits, gates, the least number of polls): a short run is never counted, a long one by its
    // amplitudes, and each gate on a large state polls.
    const std::tuple<unsigned, size_t, size_t> cases[] = {{5, SHORT_GATE_RUN, 0}, {5, 40'000, 19}, {17, 80, 80}};
    for (const auto &[n, len, least] : cases) {
        SCOPED_TRACE(len);
        std::vector<Instr32> run;
        // Even k gives cx on (1, 0) and odd k gives h on qubit 0.
        for (size_t k = 0; k < len; ++k) run.push_back(k % 2 ? h : cx);
        StateVec s = random_state(n, 3), expected = s;
        // The expected state is built gate by gate without batching, so batching must not change a
        // single bit.
        for (Instr32 i : run) apply_gate(expected, i);
        polls = 0;
        apply_gates(s, run);
        EXPECT_GE(static_cast<size_t>(polls), least);
        // A run of exactly SHORT_GATE_RUN gates is not longer than the limit, so apply_gates takes
        // the short path and polls must stay at 0.
        if (least == 0) {
            EXPECT_EQ(polls, 0);
        }
        EXPECT_TRUE(s == expected);
    }
}

}  // namespace
}  // namespace tarnwick
