/*
 * Checks the index helpers of state/indices.hpp: insert_bit, the groups of amplitude indices that
 * one to three qubit arguments split a state into, and the argument checks. Groups are first
 * compared with hand-worked tables, then, for every placement of one to three qubits on up to
 * five, with a rule built bit by bit.
 */
#include "state/indices.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "utils/panic.hpp"

namespace tarnwick {
namespace {

// insert_bit opens a zero bit at position p: the bits below p stay and the rest move up one place.
// For 0b1011 at 2, the low 0b11 stays and 0b10 moves to 0b10000, giving 0b10011.
TEST(indices, insert_bit) {
    struct Case {
        size_t x;
        unsigned p;
        size_t expected;
    } cases[] = {
        {0b1011, 0, 0b10110}, {0b1011, 2, 0b10011}, {0b1011, 4, 0b01011}, {0b1111, 1, 0b11101}, {0, 5, 0}, {1, 63, 1}};
    for (auto c : cases) EXPECT_EQ(insert_bit(c.x, c.p), c.expected) << c.x << " at " << c.p;
}

// For qubits (2, 0) of 3, the group bases are the indices with bits 2 and 0 clear, which are 0 and
// 2. Entry j adds 4 when its high bit is set and 1 when its low bit is, so base 2 gives 2, 3, 6,
// 7; swapping the arguments swaps these roles and gives 2, 6, 3, 7.
TEST(indices, groups_put_first_argument_in_the_high_bit) {
    auto g2 = qubit_matrix_indices2(3, 2, 0);
    ASSERT_EQ(g2.size(), 2u);
    EXPECT_EQ(g2[0], (std::array<size_t, 4>{0, 1, 4, 5}));
    EXPECT_EQ(g2[1], (std::array<size_t, 4>{2, 3, 6, 7}));
    auto g2r = qubit_matrix_indices2(3, 0, 2);
    EXPECT_EQ(g2r[1], (std::array<size_t, 4>{2, 6, 3, 7}));
    auto g1 = qubit_matrix_indices1(3, 1);
    std::vector<std::array<size_t, 2>> seen;
    for (auto g : g1) seen.push_back(g);
    EXPECT_EQ(seen, (std::vector<std::array<size_t, 2>>{{0, 2}, {1, 3}, {4, 6}, {5, 7}}));
    // Qubits 3, 0, 2 of 4 leave bit 1 free, so group 1 has base 2. Entry j adds 8, 1 and 4 for its
    // bits from high to low; entry 5 = 0b101 gives 2 + 8 + 4 = 14.
    auto g3 = qubit_matrix_indices3(4, 3, 0, 2);
    EXPECT_EQ(g3[1], (std::array<size_t, 8>{2, 6, 3, 7, 10, 14, 11, 15}));
}

// Every placement of 1 to 3 qubits on up to 5: 2^(n-k) groups with increasing bases whose argument bits are
// clear, entry j setting exactly the qubits its matrix-index bits name, every index covered once.
template <unsigned K>
void check_all_placements() {
    for (unsigned n = K; n <= 5; ++n) {
        std::array<uint8_t, K> q{};
        std::vector<std::array<uint8_t, K>> placements;
        // Builds depth first every ordered choice of K distinct qubits below n, which is n!/(n-K)!
        // placements, for example 20 for K = 2 and n = 5.
        auto rec = [&](auto &self, unsigned t) -> void {
            if (t == K) return placements.push_back(q);
            for (uint8_t v = 0; v < n; ++v) {
                bool used = false;
                for (unsigned u = 0; u < t; ++u) used |= q[u] == v;
                if (!used) {
                    q[t] = v;
                    self(self, t + 1);
                }
            }
        };
        rec(rec, 0);
        for (auto &p : placements) {
            QubitMatrixIndices<K> groups(n, p);
            ASSERT_EQ(groups.size(), size_t{1} << (n - K));
            size_t argmask = 0;
            for (auto v : p) argmask |= size_t{1} << v;
            // Counts how often each of the 2^n indices appears, so that a missed or repeated index
            // shows in the final check.
            std::vector<int> hits(size_t{1} << n, 0);
            size_t prev_base = 0;
            for (size_t i = 0; i < groups.size(); ++i) {
                auto g = groups[i];
                EXPECT_EQ(g[0] & argmask, 0u);
                if (i > 0) {
                    EXPECT_GT(g[0], prev_base);
                }
                prev_base = g[0];
                for (size_t j = 0; j < g.size(); ++j) {
                    size_t want = g[0];
                    for (unsigned t = 0; t < K; ++t) {
                        // Bit K-1-t of j, counted from the top, names argument t; this matches the
                        // high-bit-first order of the tables above.
                        if ((j >> (K - 1 - t)) & 1) want |= size_t{1} << p[t];
                    }
                    EXPECT_EQ(g[j], want);
                    ++hits[g[j]];
                }
            }
            for (int h : hits) EXPECT_EQ(h, 1);
        }
    }
}

TEST(indices, groups_partition_every_placement) {
    check_all_placements<1>();
    check_all_placements<2>();
    check_all_placements<3>();
}

TEST(indices, bad_arguments_fail) {
    struct Case {
        std::vector<uint8_t> qargs;
        unsigned n;
        const char *message;
    } cases[] = {
        {{3}, 3, "Qubit argument 3 is out of range for a state of 3 qubits"},
        {{0, 255}, 3, "Qubit argument 255 is out of range for a state of 3 qubits"},
        {{1, 1}, 3, "Qubit arguments must be distinct, got 1 twice"},
        {{0, 2, 0}, 3, "Qubit arguments must be distinct, got 0 twice"},
        {{0}, 0, "Qubit argument 0 is out of range for a state of 0 qubits"},
    };
    // check_qargs reports the first out-of-range or repeated argument by throwing Panic, and
    // returning normally counts as a failure. The zero-qubit case shows that no argument is valid
    // for an empty state.
    for (auto &c : cases) {
        try {
            check_qargs(c.qargs, c.n);
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const Panic &e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    const uint8_t one[] = {0};
    // Two arguments are wanted but only one is given, so construction throws Panic.
    EXPECT_THROW(QubitMatrixIndices<2>(3, one), Panic);
}

}  // namespace
}  // namespace tarnwick
