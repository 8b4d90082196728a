#include "circ/gate.hpp"

#include <gtest/gtest.h>

#include "circ/gate/gates.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

using C = std::complex<double>;

GateMatrix m2(C a, C b, C c, C d) {
    GateMatrix m(2, 2);
    m << a, b, c, d;
    return m;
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
        EXPECT_EQ(g->adjoint().display(), c.adjoint);
    }
    EXPECT_LE(InstructionSet::get().size(), BUILTIN_GATE_COUNT + 100);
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
}

TEST(gate, adjoint_of_user_gate) {
    Gate16 u = Gate16::create("u", {"a", "b"}, m2(C(0, 1) * 0.6, 0.8, 0.8, C(0, 1) * 0.6));
    size_t before = InstructionSet::get().size();
    Gate16 ud = u.adjoint();
    EXPECT_EQ(InstructionSet::get().size(), before + 1);
    EXPECT_EQ(ud.name(), "u\u2020");
    EXPECT_EQ(ud.display(), "u\u2020(a, b)");
    EXPECT_EQ(ud.adjoint(), u);
    EXPECT_EQ(InstructionSet::get().size(), before + 1);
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
