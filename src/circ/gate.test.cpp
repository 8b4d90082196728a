#include "circ/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <ranges>
#include <thread>
#include <vector>

#include "circ/gate/gates.hpp"
#include "utils/panic_testing.hpp"
#include "utils/pool.hpp"

namespace tarnwick {
namespace {

using C = std::complex<double>;

GateMatrix m2(C a, C b, C c, C d) {
    GateMatrix m(2, 2);
    m << a, b, c, d;
    return m;
}

// diag(1, e^(i a)) with neither it nor its adjoint registered yet: registration merges equal
// matrices, and the registry outlives a test when tests repeat in one process.
GateMatrix fresh_phase() {
    static std::atomic<int> next{0};
    auto registered = [](const GateMatrix &m) {
        const uint64_t hash = GateData{"", {}, m, std::nullopt}.hash_value();
        auto &set = InstructionSet::get();
        SharedRegistryLock guard(set);
        return set.find_matrix(hash).has_value();
    };
    for (;;) {
        // Angles in (0, pi) keep every gate apart from the adjoints, whose angles are in (pi, 2 pi).
        GateMatrix m = GateMatrix::Identity(2, 2), adj = m;
        const double a = 3.0 + 1e-5 * next++;
        m(1, 1) = std::polar(1.0, a);
        adj(1, 1) = std::polar(1.0, -a);
        if (!registered(m) && !registered(adj)) return m;
    }
}

TEST(gate, builtin_table_and_handles) {
    struct Case {
        const char *text;
        uint16_t idx;
        unsigned nq;
        const char *adjoint;
    } cases[] = {{"i", 0, 1, "i"},           {"h", 1, 1, "h"},         {"x", 2, 1, "x"},
                 {"z", 3, 1, "z"},           {"y", 4, 1, "y"},         {"s", 5, 1, "sdg"},
                 {"sdg", 6, 1, "s"},         {"t", 7, 1, "tdg"},       {"tdg", 8, 1, "t"},
                 {"cx", 9, 2, "cx"},         {"cz", 10, 2, "cz"},      {"cy", 11, 2, "cy"},
                 {"cs", 12, 2, "csdg"},      {"csdg", 13, 2, "cs"},    {"swap", 14, 2, "swap"},
                 {"t1/2", 15, 1, "tdg1/2"},  {"tdg1/2", 16, 1, "t1/2"}, {"rz(pi/3)", 17, 1, "rz(-pi/3)"},
                 {"rz(-pi/3)", 18, 1, "rz(pi/3)"}, {"rz(pi/5)", 19, 1, "rz(-pi/5)"},
                 {"rz(-pi/5)", 20, 1, "rz(pi/5)"}, {"rz(pi/16)", 21, 1, "rz(-pi/16)"},
                 {"rz(-pi/16)", 22, 1, "rz(pi/16)"}};
    for (auto &c : cases) {
        auto g = Gate16::from_name(c.text);
        ASSERT_TRUE(g.has_value()) << c.text;
        EXPECT_EQ(g->idx, c.idx);
        EXPECT_EQ(g->nqargs(), c.nq);
        EXPECT_EQ(g->display(), c.text);
        // The adjoint is the built-in gate itself, not a new entry with the same text.
        EXPECT_EQ(g->adjoint(), *Gate16::from_name(c.adjoint)) << c.text;
        EXPECT_LT(g->adjoint().idx, BUILTIN_GATE_COUNT) << c.text;
    }
    EXPECT_EQ(gates::H.get().idx, 1);
    EXPECT_EQ(gates::X.get().idx, 2);
    EXPECT_EQ(gates::Z.get().idx, 3);
    EXPECT_EQ(gates::S.get().idx, 5);
    EXPECT_EQ(gates::SDG.get().idx, 6);
    EXPECT_EQ(gates::T.get().idx, 7);
    EXPECT_EQ(gates::TDG.get().idx, 8);
    EXPECT_EQ(gates::CX.get().idx, 9);
    EXPECT_EQ(gates::SWAP.get().idx, 14);
}

// Bit patterns matter: hashes see only Qreal images, but kernels and exported matrices see the
// doubles, and a -0.0 would print and multiply differently.
TEST(gate, builtin_matrices_bit_for_bit) {
    const double c = 0.7071067811865476, cp = 0.7071067811865475;
    const C o(1.0, 0.0), z(0.0, 0.0), i(0.0, 1.0), mi(0.0, -1.0), m1(-1.0, 0.0);
    auto d2 = [&](C d) { return std::vector<C>{o, z, z, d}; };
    auto d4 = [&](C d) { return std::vector<C>{o, z, z, z, z, o, z, z, z, z, o, z, z, z, z, d}; };
    // Entries by rows.
    const std::vector<C> expected[] = {
        d2(o),
        {C(c, 0.0), C(c, 0.0), C(c, 0.0), C(-c, 0.0)},
        {z, o, o, z},
        d2(m1),
        {z, mi, i, z},
        d2(i),
        d2(mi),
        d2(C(c, cp)),
        d2(C(c, -cp)),
        {o, z, z, z, z, o, z, z, z, z, z, o, z, z, o, z},
        d4(m1),
        {o, z, z, z, z, o, z, z, z, z, z, mi, z, z, i, z},
        d4(i),
        d4(mi),
        {o, z, z, z, z, z, o, z, z, o, z, z, z, z, z, o},
        d2(C(0.9238795325112867, 0.3826834323650898)),
        d2(C(0.9238795325112867, -0.3826834323650898)),
        d2(C(0.5000000000000001, 0.8660254037844386)),
        d2(C(0.5000000000000001, -0.8660254037844386)),
        d2(C(0.8090169943749475, 0.5877852522924731)),
        d2(C(0.8090169943749475, -0.5877852522924731)),
        d2(C(0.9807852804032304, 0.19509032201612825)),
        d2(C(0.9807852804032304, -0.19509032201612825)),
    };
    static_assert(std::size(expected) == BUILTIN_GATE_COUNT);
    for (uint16_t idx = 0; idx < BUILTIN_GATE_COUNT; ++idx) {
        Gate16{idx}.matrix([&](const GateMatrix &m) {
            const auto n = static_cast<Eigen::Index>(std::sqrt(expected[idx].size()));
            ASSERT_EQ(m.rows(), n) << idx;
            ASSERT_EQ(m.cols(), n) << idx;
            for (Eigen::Index r = 0; r < n; ++r) {
                for (Eigen::Index k = 0; k < n; ++k) {
                    C want = expected[idx][static_cast<size_t>(r * n + k)];
                    EXPECT_EQ(std::bit_cast<uint64_t>(m(r, k).real()), std::bit_cast<uint64_t>(want.real()))
                        << "gate " << idx << " (" << r << ", " << k << ") real";
                    EXPECT_EQ(std::bit_cast<uint64_t>(m(r, k).imag()), std::bit_cast<uint64_t>(want.imag()))
                        << "gate " << idx << " (" << r << ", " << k << ") imag";
                }
            }
        });
    }
    // The decimal forms are the nearest doubles to these values.
    EXPECT_EQ(c, std::cos(M_PI / 4));
    EXPECT_EQ(cp, std::sin(M_PI / 4));
}

// Same in every process: a handle hashes as its 2-byte index, a matrix as rows, columns, then the
// entries column by column (y is not symmetric, so a row-major walk gives another value).
TEST(gate, content_hashes_are_fixed) {
    EXPECT_EQ(hash_value(Gate16{0}), 0x558f3fd350ea8cefULL);
    auto &set = InstructionSet::get();
    SharedRegistryLock guard(set);
    EXPECT_EQ(set.entry(4).hash_value(), 0xe7c5ac7e25a645b1ULL);
}

TEST(gate, lookup_is_exact_text) {
    EXPECT_FALSE(Gate16::from_name("rz").has_value());
    for (const char *miss : {"rz(pi/3) ", "rz(pi/3", "rz()", "rzpi/3)", "rz(pi/3))", "", "lk(a,b)"}) {
        EXPECT_FALSE(Gate16::from_name(miss).has_value()) << miss;
    }
    Gate16 two = Gate16::create("lk", {"a", "b"}, GateMatrix::Identity(2, 2) * C(0, 1));
    EXPECT_EQ(Gate16::from_name("lk(a, b)"), two);
    EXPECT_EQ(Gate16{17}.debug(), "Gate(17 -> rz(pi/3))");
    EXPECT_EQ(Gate16{17}.params(), std::vector<std::string>{"pi/3"});
}

TEST(gate, registration_merges_equal_matrices) {
    const double c = 0.7071067811865476;
    EXPECT_EQ(Gate16::create("myh", {}, m2(c, c, c, -c)).idx, 1);
    EXPECT_EQ(Gate16{1}.name(), "h");
    // Differences below the Qreal resolution do not make a new gate.
    EXPECT_EQ(Gate16::create("almost_x", {}, m2(1e-9, 1, 1, 0)).idx, 2);

    // A user gate named h does not shadow the built-in one.
    Gate16 user_h = Gate16::create("h", {}, m2(0.6, 0.8, 0.8, -0.6));
    EXPECT_GE(user_h.idx, BUILTIN_GATE_COUNT);
    EXPECT_EQ(Gate16::from_name("h")->idx, 1);
    EXPECT_FALSE(user_h.reads_back_by_name());
    EXPECT_TRUE(Gate16{1}.reads_back_by_name());
}

TEST(gate, adjoint_of_user_gate) {
    Gate16 u = Gate16::create("u", {"a", "b"}, fresh_phase());
    size_t before = InstructionSet::get().size();
    Gate16 ud = u.adjoint();
    EXPECT_EQ(InstructionSet::get().size(), before + 1);
    EXPECT_EQ(ud.name(), "u\u2020");
    EXPECT_EQ(ud.display(), "u\u2020(a, b)");
    // Only u's cache is written; the new gate finds u through merging when first asked.
    auto cached = [](Gate16 g) {
        auto &set = InstructionSet::get();
        SharedRegistryLock guard(set);
        return set.entry(g.idx).adjoint;
    };
    EXPECT_EQ(cached(u), ud.idx);
    EXPECT_EQ(cached(ud), std::nullopt);
    EXPECT_EQ(ud.adjoint(), u);
    EXPECT_EQ(cached(ud), u.idx);
    EXPECT_EQ(InstructionSet::get().size(), before + 1);
}

// Scan and append happen under one exclusive lock: threads racing to register the same matrices
// agree on one handle each, while others read matrices and fill adjoint caches.
TEST(gate, concurrent_registration_agrees_on_handles) {
    constexpr int THREADS = 8, GATES = 40;
    std::vector<GateMatrix> matrices;
    for (int k = 0; k < GATES; ++k) matrices.push_back(fresh_phase());
    size_t before = InstructionSet::get().size();
    std::vector<std::vector<Gate16>> got(THREADS, std::vector<Gate16>(GATES));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int j = 0; j < GATES; ++j) {
                int k = (j * 7 + t * 13) % GATES;  // each thread in its own order
                got[t][k] = Gate16::create(fmt::format("race{}", k), {}, matrices[k]);
                got[t][k].adjoint();
                gates::T.get().matrix([](const GateMatrix &m) { EXPECT_EQ(m.rows(), 2); });
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(InstructionSet::get().size(), before + 2 * GATES);  // each gate and its adjoint, once
    for (int k = 0; k < GATES; ++k) {
        for (int t = 1; t < THREADS; ++t) EXPECT_EQ(got[t][k], got[0][k]) << k;
        EXPECT_EQ(got[0][k].name(), fmt::format("race{}", k));
        EXPECT_EQ(got[0][k].adjoint().adjoint(), got[0][k]);
    }
}

TEST(gate, failure_inside_matrix_action_releases_the_lock) {
    EXPECT_EQ(panic_text([] { gates::H.get().matrix([](const GateMatrix &) { panic("action failed"); }); }),
              "action failed");
    // A leaked shared lock would make this exclusive registration spin forever.
    GateMatrix m = GateMatrix::Identity(2, 2);
    m(1, 1) = C(0.28, 0.96);
    EXPECT_GE(Gate16::create("after_failure", {}, m).idx, BUILTIN_GATE_COUNT);
}

TEST(gate, shape_failures_register_nothing) {
    size_t before = InstructionSet::get().size();
    struct Case {
        int rows, cols;
        const char *message;
    } cases[] = {{3, 3, "Matrix must have a number of rows that is a power of two"},
                 {0, 0, "Matrix must have a number of rows that is a power of two"},
                 {2, 4, "Matrix must be squared"}};
    for (auto &c : cases) {
        EXPECT_EQ(panic_text([&] { Gate16::create("bad", {}, GateMatrix::Identity(c.rows, c.cols)); }), c.message)
            << c.rows << "x" << c.cols;
    }
    EXPECT_EQ(InstructionSet::get().size(), before);
    GateMatrix one(1, 1);
    one(0, 0) = C(0.5, 0.5);
    EXPECT_EQ(Gate16::create("phase", {}, one).nqargs(), 0u);
}

TEST(gate, unknown_stored_text_fails) {
    EXPECT_EQ(panic_text([] { Gate16::from_name_or_fail("nosuch"); }), "Failed to deserialize Gate16 from nosuch");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Gates no earlier run of this process has registered, so the test repeats in one process.
std::vector<Gate16> fresh_phase_gates(int count) {
    std::vector<Gate16> out;
    for (int k = 0; k < count; ++k) out.push_back(Gate16::create("fresh", {}, fresh_phase()));
    return out;
}

TEST(gate, parallel_loops_register_adjoints_in_one_thread_order) {
    // Items meet new gates in any order in time; the registry must give the adjoints the indices a
    // run on one thread would: item order.
    for (int round = 0; round < 5; ++round) {
        std::vector<Gate16> gates = fresh_phase_gates(24);
        auto adjoints = registering_adjoints_first([&] {
            return par_map(std::views::iota(size_t{0}, gates.size()), [&](size_t i) {
                std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 300));
                return gates[gates.size() - 1 - i].adjoint();
            }, 1);
        });
        for (size_t i = 1; i < adjoints.size(); ++i) ASSERT_EQ(adjoints[i].idx, adjoints[i - 1].idx + 1) << i;
        for (size_t i = 0; i < adjoints.size(); ++i) EXPECT_EQ(adjoints[i].adjoint(), gates[gates.size() - 1 - i]);
    }
}

TEST(gate, parallel_loops_alone_register_nothing) {
    std::vector<Gate16> gates = fresh_phase_gates(3);
    size_t before = InstructionSet::get().size();
    auto loop = [&] { par_for_each(gates, [](Gate16 g) { g.adjoint(); }); };
    EXPECT_THROW(loop(), AdjointMissing);
    EXPECT_EQ(InstructionSet::get().size(), before);
    // An adjoint whose matrix is registered already is found and linked without registering.
    GateMatrix m = GateMatrix::Identity(2, 2);
    gates[0].matrix([&](const GateMatrix &g) { m(1, 1) = std::conj(g(1, 1)); });
    Gate16 inverse = Gate16::create("inverse", {}, m);
    EXPECT_EQ(par_map(std::vector<Gate16>{gates[0]}, [](Gate16 g) { return g.adjoint(); }).front(), inverse);
    EXPECT_EQ(InstructionSet::get().size(), before + 1);
}

}  // namespace
}  // namespace tarnwick
