/*
 * Tests qubit orderings: the rows of eqmask_to_perms, the stable sort and class splitting of
 * OrderInfo with the masks and candidates they yield, and the keys get_orderinfo reads from
 * amplitudes. It also tests relabelling by apply_permutation and permute_into, including refusal
 * of bad permutations, reuse of buffers and the per-thread scratch cache. Sorting is first driven
 * by integer keys per qubit and then by real states.
 */
#include "state/order_info.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "utils/chacha.hpp"
#include "state/state_testing.hpp"
#include "utils/panic.hpp"
#include "utils/panic_testing.hpp"
#include "circ/instr_testing.hpp"

namespace tarnwick {
namespace {

// Compares with floating ==, unlike same_bits in state_testing.hpp, so +0 and -0 count as equal
// here.
bool same_amplitudes(const StateVec &a, const StateVec &b) {
    if (a.len() != b.len()) return false;
    for (size_t i = 0; i < a.len(); ++i) {
        if (a.re[i].v != b.re[i].v || a.im[i].v != b.im[i].v) return false;
    }
    return true;
}


TEST(order_info, eqmask_rows) {
    // A row holds the product of the factorials of its class sizes. For m = 11, bits 0, 1 and 3
    // join the classes {0,1,2} and {3,4}, giving 3! * 2! = 12.
    const size_t sizes[16] = {1, 2, 2, 6, 2, 4, 6, 24, 2, 4, 4, 12, 6, 12, 24, 120};
    const auto &all5 = Permut32::all(5);
    const auto &rows = eqmask_to_perms();
    for (size_t m = 0; m < 16; ++m) {
        ASSERT_EQ(rows[m].size(), sizes[m]) << "row " << m;
        EXPECT_EQ(rows[m][0], Permut32::identity(5));
        // in the order of ALL_PERMUTATIONS[5]
        auto it = all5.begin();
        // Each entry is searched from where the previous one was found, so the row must keep the
        // order of Permut32::all(5).
        for (Permut32 p : rows[m]) {
            it = std::find(it, all5.end(), p);
            ASSERT_NE(it, all5.end()) << "row " << m;
        }
    }
    // Bit 0 joins points 0 and 1, and bit 3 joins points 3 and 4, so each of these rows adds one
    // swap to the identity.
    EXPECT_EQ(rows[1], (std::vector<Permut32>{P({0, 1, 2, 3, 4}), P({1, 0, 2, 3, 4})}));
    EXPECT_EQ(rows[8], (std::vector<Permut32>{P({0, 1, 2, 3, 4}), P({0, 1, 2, 4, 3})}));
    EXPECT_EQ(rows[15], std::vector<Permut32>(all5.begin(), all5.end()));
}

// Integer keys per qubit stand in for amplitude keys: sorting, splitting and the masks they give.
TEST(order_info, sort_split_and_bits) {
    struct Case {
        std::vector<int> keys;
        std::vector<uint8_t> permut, eq_classes;
        uint8_t mask;
        size_t candidates;
    } cases[] = {
        {{}, {}, {0}, 0, 1},
        {{7}, {0}, {1}, 0, 1},
        {{4, 4, 4}, {0, 1, 2}, {3}, 6, 6},
        {{2, 1}, {1, 0}, {1, 2}, 0, 1},
        {{5, 3, 5, 3}, {1, 3, 0, 2}, {2, 4}, 10, 4},
        {{1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}, 0, 1},
        {{9, 9, 9, 9, 9}, {0, 1, 2, 3, 4}, {5}, 30, 120},
        {{3, 1, 2, 1, 3, 0}, {5, 1, 3, 2, 0, 4}, {1, 3, 4, 6}, 36, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7}, {8}, 254, 0},
    };
    for (const auto &c : cases) {
        // create starts with all qubits in class 0, so sorting class 0 sorts the whole ordering.
        OrderInfo o = OrderInfo::create(c.keys.size());
        o.sort_eqclass_by_key(0, [&](size_t q) { return c.keys[q]; });
        EXPECT_EQ(std::vector<uint8_t>(o.permut().begin(), o.permut().end()), c.permut);
        EXPECT_EQ(std::vector<uint8_t>(o.eq_classes().begin(), o.eq_classes().end()), c.eq_classes);
        // For keys {5, 3, 5, 3}, the stable sort puts qubits 1 and 3 (key 3) before 0 and 2, so
        // the class ends are 2 and 4. The mask starts as 0b1110 and loses bit 2 at the first class
        // end, giving 10, and row 10 >> 1 = 5 holds 2! * 2! = 4 candidates.
        auto [mask, canonical] = o.as_bits();
        EXPECT_EQ(mask, c.mask) << "n=" << c.keys.size();
        EXPECT_EQ(canonical, Permut32::from_iter(c.permut));
        // Six and eight qubits still sort and give masks, but as_perms refuses them. In the
        // eight-qubit case the end 8 maps by e % 8 to bit 0, which is already clear, so the mask
        // stays 254.
        if (c.keys.size() <= 5) {
            auto cands = o.as_perms();
            EXPECT_EQ(cands.size(), c.candidates);
            EXPECT_EQ(cands.canonical(), canonical);
            EXPECT_EQ(*cands.begin(), canonical);  // the first row entry is the identity
        } else {
            EXPECT_EQ(panic_text([&] { o.as_perms(); }),
                      fmt::format("Qubit symmetries are tabled for at most 5 qubits, got an ordering of {} qubits",
                                  c.keys.size()));
        }
    }
}

TEST(order_info, later_sorts_split_only_their_class) {
    OrderInfo o = OrderInfo::create(4);
    const int first[] = {5, 3, 5, 3}, second[] = {1, 9, 0, 9};
    // After this sort, qubits 1 and 3 form class 0 and qubits 0 and 2 form class 1.
    o.sort_eqclass_by_key(0, [&](size_t q) { return first[q]; });
    // Sorting class 1 puts qubit 2 (key 0) before qubit 0 (key 1) and splits the class there.
    // Class 0 keeps its order and stays whole although its keys tie at 9, and the ends become 2,
    // 3, 4.
    o.sort_eqclass_by_key(1, [&](size_t q) { return second[q]; });
    EXPECT_EQ(std::vector<uint8_t>(o.permut().begin(), o.permut().end()), (std::vector<uint8_t>{1, 3, 2, 0}));
    EXPECT_EQ(std::vector<uint8_t>(o.eq_classes().begin(), o.eq_classes().end()), (std::vector<uint8_t>{2, 3, 4}));
    EXPECT_EQ(o.get_eqclass_range(1), (std::pair<size_t, size_t>{2, 3}));
    EXPECT_EQ(panic_text([&] { o.sort_eqclass_by_key(3, [](size_t) { return 0; }); }),
              "Equality class 3 does not exist: the ordering has 3 classes");
    EXPECT_EQ(panic_text([] { OrderInfo::create(9); }), "Qubit orderings hold at most 8 qubits, got 9");
}

TEST(order_info, candidates_compose_canonical_after_row_entry) {
    OrderInfo o = OrderInfo::create(3);
    const int keys[] = {2, 1, 2};
    o.sort_eqclass_by_key(0, [&](size_t q) { return keys[q]; });
    auto cands = o.as_perms();  // classes {0}, {1, 2}: row 2 = [id, (0 2 1 3 4)]
    std::vector<Permut32> got(cands.begin(), cands.end());
    // The keys sort to permut 1, 0, 2 with class ends 1 and 3, so the mask 0b110 loses bit 1 and
    // becomes 4, which selects row 2. The candidate for row entry t maps position i to
    // canonical[t[i]], so t = (0 2 1) gives 1, 2, 0, exchanging the two key-2 qubits.
    EXPECT_EQ(got, (std::vector<Permut32>{P({1, 0, 2}), P({1, 2, 0})}));
}

// In a state of n qubits, the key of qubit q is re and im of amplitude 2^q, then re and im of
// amplitude 2^n - 1 - 2^q. In the fourth case, qubit 1 reads amplitudes 2 and 5 and ties with
// qubit 0 (amplitudes 1 and 6) and qubit 2 (amplitudes 4 and 3) until im of amplitude 5, 0.4,
// falls below 0.5.
TEST(order_info, state_keys) {
    const double a = 0.3, b = 0.1;
    struct Case {
        const char *what;
        std::vector<Amp> amps;
        std::vector<uint8_t> permut, eq_classes;
    } cases[] = {
        {"symmetric: amplitude by number of set bits",
         {{.1, .2}, {.3, .4}, {.3, .4}, {.5, .6}, {.3, .4}, {.5, .6}, {.5, .6}, {.7, .8}},
         {0, 1, 2},
         {3}},
        {"qubit 1 smaller", {{0, 0}, {0.5, 0}, {0.25, 0}, {0, 0}}, {1, 0}, {1, 2}},
        {"negative sorts after positive", {{0, 0}, {-0.5, 0}, {0.25, 0}, {0, 0}}, {1, 0}, {1, 2}},
        // keys (a1, a6), (a2, a5), (a4, a3): qubits 0 and 2 differ from qubit 1 only in the last entry
        {"fourth entry separates",
         {{0, 0}, {a, b}, {a, b}, {.2, .5}, {a, b}, {.2, .4}, {.2, .5}, {0, 0}},
         {1, 0, 2},
         {1, 3}},
        // keys (a1, a2), (a2, a1): the first entry puts qubit 1 first although its next two are larger
        {"first entry decides alone", {{0, 0}, {.3, .1}, {.2, .9}, {0, 0}}, {1, 0}, {1, 2}},
        {"differences below 2^-24 do not",
         {{0, 0}, {a, b}, {a, b}, {.2, .5}, {a, b}, {.2, .5 + 1e-9}, {.2, .5}, {0, 0}},
         {0, 1, 2},
         {3}},
        {"no qubits", {{1, 0}}, {}, {0}},
    };
    // The 1e-9 case shows that keys compare only after repr() rounding, and the one-amplitude case
    // gives no qubits and a single class ending at 0.
    for (const auto &c : cases) {
        OrderInfo o = get_orderinfo(make_state(c.amps));
        EXPECT_EQ(std::vector<uint8_t>(o.permut().begin(), o.permut().end()), c.permut) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(o.eq_classes().begin(), o.eq_classes().end()), c.eq_classes) << c.what;
        EXPECT_EQ(get_permutation(make_state(c.amps)), Permut32::from_iter(c.permut)) << c.what;
    }
}

TEST(order_info, symmetric_random_state_is_one_class) {
    ChaCha12 rng(std::array<uint8_t, 32>{7});
    for (uint32_t n = 2; n <= 5; ++n) {
        // A state from from_random_symmetric gives every qubit the same key. That yields one
        // class, an identity canonical permutation, a mask with bits 1 to n-1 set, and n!
        // candidates.
        OrderInfo o = get_orderinfo(StateVec::from_random_symmetric(rng, n));
        EXPECT_EQ(std::vector<size_t>(o.eq_classes().begin(), o.eq_classes().end()), std::vector<size_t>{n});
        EXPECT_TRUE(o.as_bits().second.is_identity());
        EXPECT_EQ(o.as_bits().first, (1u << n) - 2);
        EXPECT_EQ(o.as_perms().size(), std::vector<size_t>({2, 6, 24, 120})[n - 2]);
    }
}

// Applying the inverse of the canonical permutation puts the qubits in key order.
TEST(order_info, canonical_relabelling_sorts_the_state) {
    for (unsigned n = 1; n <= 5; ++n) {
        StateVec s = random_state(n, 77 + n);
        // Relabelling by the inverse sends the qubit sorted at position i to qubit i, so sorting
        // the result again must give the identity.
        apply_permutation(s, get_permutation(s).inv());
        EXPECT_EQ(get_permutation(s), Permut32::identity(static_cast<uint8_t>(n)));
    }
}

TEST(order_info, apply_permutation_moves_amplitudes) {
    StateVec s = make_state({{0, 0}, {1, -1}, {2, -2}, {3, -3}});
    // P({1, 0}) exchanges qubits 0 and 1, so amplitudes 1 and 2 trade places; the identity that
    // follows changes nothing.
    apply_permutation(s, P({1, 0}));
    EXPECT_TRUE(same_amplitudes(s, make_state({{0, 0}, {2, -2}, {1, -1}, {3, -3}})));
    apply_permutation(s, P({0, 1}));
    EXPECT_TRUE(same_amplitudes(s, make_state({{0, 0}, {2, -2}, {1, -1}, {3, -3}})));

    // amplitude i moves to permut_bv(p, i) for every permutation of 1 to 4 qubits; 6 qubits leave the
    // inline storage
    for (unsigned n : {0u, 1u, 2u, 3u, 4u, 6u}) {
        const StateVec start = random_state(n, n);
        const auto &perms = Permut32::all(static_cast<uint8_t>(n));
        StateVec into;
        // For six qubits only every 37th of the 720 permutations is tried, 20 in all.
        for (size_t k = 0; k < perms.size(); k += n == 6 ? 37 : 1) {
            StateVec s2 = start;
            apply_permutation(s2, perms[k]);
            for (size_t i = 0; i < start.len(); ++i) {
                size_t j = perms[k].permut_bv(static_cast<uint8_t>(i));
                ASSERT_EQ(s2.re[j].v, start.re[i].v);
                ASSERT_EQ(s2.im[j].v, start.im[i].v);
            }
            // into a state of any earlier size, which takes the right one
            permute_into(start, perms[k], into);
            ASSERT_TRUE(same_amplitudes(into, s2));
        }
    }
}

// The scratch state takes the permuted amplitudes and hands them back: the state keeps its buffers, so
// nothing is allocated, also beyond the inline storage.
TEST(order_info, apply_permutation_keeps_buffers) {
    for (unsigned n : {3u, 6u}) {
        StateVec s = random_state(n, 5);
        const StateVec start = s;
        const Qreal *re = s.re.data(), *im = s.im.data();
        std::vector<uint8_t> images(n);
        // A cyclic shift k -> k + 1 mod n moves every amplitude except indices 0 and 2^n - 1, so
        // one call must change the random state.
        for (uint8_t k = 0; k < n; ++k) images[k] = static_cast<uint8_t>((k + 1) % n);
        const Permut32 p = Permut32::from_iter(images);
        apply_permutation(s, p);
        EXPECT_FALSE(same_amplitudes(s, start));
        apply_permutation(s, p.inv());
        // The pointers were taken before both calls, so equal pointers show the amplitudes were
        // copied back into the same buffers, including at six qubits, which leave the inline
        // storage.
        EXPECT_EQ(s.re.data(), re);
        EXPECT_EQ(s.im.data(), im);
        EXPECT_TRUE(same_amplitudes(s, start));
    }
}

TEST(order_info, apply_permutation_refuses_foreign_permutations) {
    struct Case {
        Permut32 perm;
        const char *message;
    } cases[] = {
        {P({1, 0}), "Permutation (1 0) has length 2, but the state has 3 qubits"},
        {P({1, 0, 3, 2}), "Permutation (1 0 3 2) has length 4, but the state has 3 qubits"},
        {Permut32::from_iter_unchecked(std::vector<uint8_t>{0, 0, 1}),
         "Permutation (0 0 1) does not permute the 3 qubits of the state"},
        {Permut32::from_iter_unchecked(std::vector<uint8_t>{0, 5, 1}),
         "Permutation (0 5 1) does not permute the 3 qubits of the state"},
    };
    for (const auto &c : cases) {
        // The expected messages come from the permutation checks, which run before any amplitude
        // moves or into is resized, so both states must stay as they were.
        StateVec s = random_state(3, 9);
        const StateVec before = s;
        EXPECT_EQ(panic_text([&] { apply_permutation(s, c.perm); }), c.message);
        EXPECT_TRUE(same_amplitudes(s, before));
        StateVec into = random_state(3, 2);
        const StateVec untouched = into;
        EXPECT_EQ(panic_text([&] { permute_into(s, c.perm, into); }), c.message);
        EXPECT_TRUE(same_amplitudes(into, untouched));
    }
}

TEST(order_info, cache_grows_per_thread) {
    // The new thread starts with an empty cache because STATE_VEC_CACHE is thread_local. Reserving
    // n adds scratch states of 0 to n qubits, so n = 3 gives 4, and a smaller request adds none.
    // apply_permutation on 5 qubits grows the cache to 6, and a request over 8 fails before
    // anything is added.
    std::thread([] {
        EXPECT_EQ(state_vec_cache_size(), 0u);
        reserve_state_vec_cache(3);
        EXPECT_EQ(state_vec_cache_size(), 4u);
        reserve_state_vec_cache(2);
        EXPECT_EQ(state_vec_cache_size(), 4u);
        StateVec s = random_state(5, 1);
        apply_permutation(s, P({4, 3, 2, 1, 0}));
        EXPECT_EQ(state_vec_cache_size(), 6u);
        EXPECT_EQ(panic_text([] { reserve_state_vec_cache(9); }), "Scratch states cover at most 8 qubits, got 9");
        EXPECT_EQ(state_vec_cache_size(), 6u);
    }).join();
}

}  // namespace
}  // namespace tarnwick
