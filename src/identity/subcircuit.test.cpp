/*
 * Tests the mask-based selection code against a reference model over boolean lists. `Reference`
 * recomputes ports, connectivity, convexity and the split straight from the identity's neighbour
 * queries and rotations. Fixed sample identities and seeded random ones feed the comparisons over
 * every mask or over every row of `combinations`. Further tests pin down the row layout, the
 * wiring tables, the grouping and scheduling of `SplitGroups`, and the failure that
 * `par_split_groups` rethrows. The last test checks the panic texts for each size limit.
 */
#include "identity/subcircuit.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "circ/gate/gates.hpp"
#include "identity/circuit_testing.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

Instr32 I(Gate16 g, std::initializer_list<uint8_t> q) { return Instr32::create(g, q); }
Gate16 G(const char *name) { return Gate16::from_name_or_fail(name); }

IdentityCirc identity(std::vector<Instr32> instrs, std::initializer_list<uint8_t> perm) {
    return IdentityCirc::unchecked(Circ::create(std::move(instrs), Permut32::from_iter(perm)));
}

// Renders a split as "block + rest", or "none", so one string comparison covers both circuits and
// their permutations.
std::string text(const std::optional<std::pair<Circ, Circ>> &s) {
    if (!s) return "none";
    return s->first.str() + " + " + s->second.str();
}

std::vector<bool> bits_of(uint64_t mask, size_t n) {
    std::vector<bool> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (mask >> i) & 1;
    return out;
}

// The operations exactly as the selection model describes them, over boolean lists and the
// identity's own neighbour queries and rotations: the reference the mask code must agree with.
struct Reference {
    const IdentityCirc &id;
    std::vector<bool> gates;

    // An argument position is a port when its neighbour in that direction is the instruction
    // itself or is unselected. The instruction itself is the neighbour when it is alone on its
    // wire.
    std::vector<Port> ports(bool forward) const {
        std::vector<Port> out;
        for (size_t i = 0; i < gates.size(); ++i) {
            if (!gates[i]) continue;
            auto next = forward ? id.qargs_forward(i) : id.qargs_backward(i);
            for (size_t a = 0; a < next.size(); ++a) {
                if (next[a] == i || !gates[next[a]]) out.push_back({id.circ()[i].qargs()[a], i, a});
            }
        }
        return out;
    }
    // Breadth-first search from the lowest selected gate, crossing only selected gates through
    // both forward and backward links.
    bool connected() const {
        size_t first = 0;
        while (first < gates.size() && !gates[first]) ++first;
        if (first == gates.size()) return true;
        std::vector<bool> seen(gates.size());
        std::deque<size_t> queue{first};
        seen[first] = true;
        while (!queue.empty()) {
            size_t e = queue.front();
            queue.pop_front();
            // Links to unselected gates are never followed, so a path through an unselected gate
            // does not connect two selected ones.
            auto visit = [&](const WireLinks &ps) {
                for (size_t p : ps) {
                    if (gates[p] && !seen[p]) {
                        seen[p] = true;
                        queue.push_back(p);
                    }
                }
            };
            visit(id.qargs_forward(e));
            visit(id.qargs_backward(e));
        }
        for (size_t i = 0; i < gates.size(); ++i)
            if (gates[i] && !seen[i]) return false;
        return true;
    }
    bool convex() const {
        auto distinct = [](const std::vector<Port> &ps) {
            for (size_t a = 0; a < ps.size(); ++a)
                for (size_t b = a + 1; b < ps.size(); ++b)
                    if (ps[a].qubit == ps[b].qubit) return false;
            return true;
        };
        return distinct(ports(false)) && distinct(ports(true));
    }
    // Phase 1 pulls selected gates to the front of the block. Phase 2 starts when an unselected
    // run before the next selected gate shares a qubit with the block. It then pushes selected
    // gates off the end instead.
    std::optional<std::pair<Circ, Circ>> split() const {
        size_t s = 0;
        while (s < gates.size() && !gates[s]) ++s;
        if (s == gates.size()) return std::nullopt;
        Permut32 P = id.circ().perm();
        // Rotates by the lowest selected index so that gate starts the working circuit. The mask
        // is rotated the same way by the next two lines.
        std::vector<Instr32> circ = testing::instrs_of(id.circ().rotate(static_cast<int64_t>(s)));
        std::vector<bool> mask(gates.begin() + s, gates.end());
        mask.insert(mask.end(), gates.begin(), gates.begin() + s);
        std::deque<Instr32> block;
        // Each rotation goes through `Circ::rotate` with the identity's permutation, not a plain
        // vector rotation.
        auto rotated = [&](int64_t n) { return testing::instrs_of(Circ::create(circ, P).rotate(n)); };
        auto shares = [&](Instr32 in) {
            for (Instr32 b : block)
                if (!in.disjoint(b)) return true;
            return false;
        };
        auto any = [&] { return std::find(mask.begin(), mask.end(), true) != mask.end(); };
        bool phase2 = false;
        while (any() && !phase2) {
            size_t i = std::find(mask.begin(), mask.end(), true) - mask.begin();
            // Case order matters: take a front gate; else commute the lowest selected gate one
            // step back; else check for a shared qubit; else rotate the unselected prefix to the
            // end.
            if (i == 0) {
                block.push_back(circ[0]);
                circ.erase(circ.begin());
                mask.erase(mask.begin());
            } else if (circ[i - 1].disjoint(circ[i])) {
                std::swap(circ[i - 1], circ[i]);
                std::vector<bool>::swap(mask[i - 1], mask[i]);
            } else if (std::any_of(circ.begin(), circ.begin() + i, shares)) {
                phase2 = true;
            } else {
                circ = rotated(static_cast<int64_t>(i));
                std::rotate(mask.begin(), mask.begin() + i, mask.end());
            }
        }
        while (any()) {
            size_t j = mask.size() - 1 - (std::find(mask.rbegin(), mask.rend(), true) - mask.rbegin());
            size_t L = circ.size();
            // The last gate leaves through the permutation and is relabelled by P as it joins the
            // block's front.
            if (j == L - 1) {
                block.push_front(circ[j].permut(P));
                circ.pop_back();
                mask.pop_back();
            } else if (circ[j].disjoint(circ[j + 1])) {
                std::swap(circ[j], circ[j + 1]);
                std::vector<bool>::swap(mask[j], mask[j + 1]);
            } else {
                // The tail after j would have to cross the block. One shared qubit makes the split
                // impossible.
                for (size_t k = j + 1; k < L; ++k)
                    if (shares(circ[k].permut(P))) return std::nullopt;
                // Negative rotation brings the tail after j to the front, so the selected gate j
                // becomes last.
                circ = rotated(-static_cast<int64_t>(L - j - 1));
                std::rotate(mask.begin(), mask.begin() + (j + 1), mask.end());
            }
        }
        // The block gets the identity permutation on P's length, and the rest keeps P.
        return std::pair{Circ::create({block.begin(), block.end()}, Permut32::identity(P.len())),
                         Circ::create(circ, P)};
    }
};

std::vector<IdentityCirc> sample_identities() {
    Gate16 h = G("h"), x = G("x"), t = G("t"), cx = G("cx"), swap = G("swap");
    std::vector<IdentityCirc> out;
    // The empty identity: its only mask is 0, which exercises the empty selection paths.
    out.push_back(identity({}, {}));
    out.push_back(identity({I(swap, {0, 1})}, {1, 0}));
    out.push_back(identity({I(cx, {0, 1}), I(cx, {1, 0}), I(cx, {0, 1})}, {1, 0}));
    out.push_back(identity({I(h, {0}), I(x, {1}), I(cx, {0, 1}), I(cx, {0, 1}), I(x, {1}), I(h, {0})}, {0, 1}));
    out.push_back(identity({I(cx, {0, 1}), I(h, {0}), I(cx, {0, 1}), I(cx, {0, 1}), I(h, {0}), I(cx, {0, 1})}, {0, 1}));
    std::vector<Instr32> eight_t(8, I(t, {0}));
    out.push_back(identity(eight_t, {0}));
    // One identity used three times. The rotations by 2 and -4 place the cut at other gates, so
    // ports and splits are checked across it.
    IdentityCirc three = identity({I(cx, {0, 1}), I(cx, {1, 0}), I(cx, {0, 1}), I(h, {2}), I(cx, {1, 2}), I(cx, {1, 2}),
                                   I(h, {2}), I(x, {0}), I(x, {0})},
                                  {1, 0, 2});
    out.push_back(IdentityCirc::unchecked(three.circ().rotate(2)));
    out.push_back(IdentityCirc::unchecked(three.circ().rotate(-4)));
    out.push_back(std::move(three));
    out.push_back(identity({I(swap, {0, 1}), I(swap, {1, 2})}, {1, 2, 0}));
    return out;
}

// Identities of every length the rows cover, on one to three wires, SWAPs included: a random circuit
// followed by its inverse, rotated so that the cut falls anywhere.
std::vector<IdentityCirc> random_identities() {
    // A fixed seed makes the random identities the same on every run.
    ChaCha12 rng(std::array<uint8_t, 32>{5});
    auto below = [&](size_t n) { return static_cast<size_t>(rng.next_u64() % n); };
    const Gate16 one[] = {G("h"), G("t"), G("x")}, two[] = {G("cx"), G("swap")};
    std::vector<IdentityCirc> out;
    // Half lengths 1 to 9 give whole lengths 2 to 18, and the extra swap gives odd lengths up to
    // 19.
    for (size_t len = 1; len <= MAX_COMBINATION_LEN / 2; ++len) {
        for (uint8_t nq = 1; nq <= 3; ++nq) {
            std::vector<Instr32> half;
            for (size_t i = 0; i < len; ++i) {
                const uint8_t a = static_cast<uint8_t>(below(nq));
                // b differs from a when nq > 1, e.g. nq = 3, a = 2, below(2) = 1 gives b =
                // (2+1+1)%3 = 1. For nq = 1, below(1) avoids below(0), and b is unused.
                const uint8_t b = static_cast<uint8_t>((a + 1 + below(nq - 1 + (nq == 1))) % nq);
                if (nq == 1 || below(3) != 0) {
                    half.push_back(I(one[below(3)], {a}));
                } else {
                    half.push_back(I(two[below(2)], {a, b}));
                }
            }
            Circ c = Circ::create(half, Permut32::identity(nq));
            Circ whole = c + c.inverse();
            // The rotation amount runs from 0 to the full length inclusive.
            out.push_back(IdentityCirc::unchecked(whole.rotate(static_cast<int64_t>(below(whole.len() + 1)))));
            if (nq > 1 && whole.len() < MAX_COMBINATION_LEN) {
                // One more gate, undone by the trailing permutation: an odd length, and wires that the
                // permutation moves.
                std::vector<Instr32> odd = testing::instrs_of(whole);
                odd.push_back(I(G("swap"), {0, 1}));
                Permut32 back = nq == 2 ? Permut32::from_iter({1, 0}) : Permut32::from_iter({1, 0, 2});
                Circ swapped = Circ::create(odd, back);
                out.push_back(IdentityCirc::unchecked(swapped.rotate(static_cast<int64_t>(below(odd.size() + 1)))));
            }
        }
    }
    return out;
}

TEST(subcircuit, combinations_rows) {
    using R = std::vector<uint32_t>;
    // `combinations` is called twice, so the iterator pair relies on it returning a span over the
    // same table.
    auto row = [](size_t n) { return R(combinations(n).begin(), combinations(n).end()); };
    EXPECT_EQ(row(0), (R{0}));
    EXPECT_EQ(row(1), (R{0, 0b1}));
    EXPECT_EQ(row(2), (R{0, 0b1, 0b10, 0b11}));
    // Row 3 holds sizes 0 to min(3, 2) = 2: one empty, three singletons, three pairs, pairs
    // ordered by their index lists.
    EXPECT_EQ(row(3), (R{0, 0b1, 0b10, 0b100, 0b11, 0b101, 0b110}));
    // Row 4 holds sizes 0 to 3: 1+4+6+4 = 15 subsets, the last being {1, 2, 3}.
    EXPECT_EQ(row(4).size(), 15u);
    EXPECT_EQ(row(4).back(), 0b1110u);
    // Row 19: every subset of 0 to 10 of its indices, the last one {9, ..., 18}.
    EXPECT_EQ(row(19).size(), 354522u);
    EXPECT_EQ(row(19).back(), 0x7FE00u);
    for (size_t n = 0; n <= MAX_COMBINATION_LEN; ++n) {
        auto r = combinations(n);
        for (size_t i = 0; i < r.size(); ++i) {
            ASSERT_LE(std::popcount(r[i]), static_cast<int>(std::min(n, n / 2 + 1)));
            ASSERT_EQ(r[i] >> n, 0u);
            if (i == 0) continue;
            int a = std::popcount(r[i - 1]), b = std::popcount(r[i]);
            // Same size: the lower differing index belongs to the earlier subset.
            uint32_t diff = r[i - 1] ^ r[i];
            // diff & (~diff + 1) isolates the lowest differing bit. For {0,2} = 0b101 then {1,2} =
            // 0b110, diff = 0b011 gives 0b001, which lies in the earlier subset.
            ASSERT_TRUE(a < b || (a == b && (r[i - 1] & diff & (~diff + 1)) != 0)) << n << " " << i;
        }
    }
    EXPECT_EQ(panic_text([] { combinations(20); }),
              "Subcircuit splits cover identities of at most 19 instructions, got 20");
}

TEST(subcircuit, subsets_of_size) {
    EXPECT_EQ(subsets_of_size(4, 2), (std::vector<uint32_t>{0b11, 0b101, 0b1001, 0b110, 0b1010, 0b1100}));
    EXPECT_EQ(subsets_of_size(3, 0), (std::vector<uint32_t>{0}));
    EXPECT_EQ(subsets_of_size(3, 3), (std::vector<uint32_t>{0b111}));
    EXPECT_TRUE(subsets_of_size(2, 3).empty());
}

TEST(subcircuit, ports_and_convexity_on_one_wire) {
    Gate16 h = G("h");
    IdentityCirc id = identity({I(h, {0}), I(h, {0}), I(h, {0}), I(h, {0})}, {0});
    IdentityWiring w(id);
    // ac = {0, 2}, ab = {0, 1}, da = {0, 3}. Instructions 3 and 0 are adjacent around the cycle on
    // the single wire.
    IdentitySubcircuit ac(w, 0b0101), ab(w, 0b0011), da(w, 0b1001);
    // Both selected gates of ac have an unselected predecessor on qubit 0, so two inputs share a
    // qubit and convexity fails.
    EXPECT_EQ(ac.inputs(), (std::vector<Port>{{0, 0, 0}, {0, 2, 0}}));
    EXPECT_FALSE(ac.is_convex());
    EXPECT_FALSE(ac.is_connected());
    EXPECT_EQ(ab.inputs(), (std::vector<Port>{{0, 0, 0}}));
    EXPECT_EQ(ab.outputs(), (std::vector<Port>{{0, 1, 0}}));
    EXPECT_TRUE(ab.is_convex() && ab.is_connected());
    EXPECT_TRUE(da.is_convex() && da.is_connected());
    // Instruction 0's predecessor is 3, which is selected, so only 3 is an input.
    EXPECT_EQ(da.inputs(), (std::vector<Port>{{0, 3, 0}}));
    IdentitySubcircuit none(w, 0);
    EXPECT_TRUE(none.is_connected() && none.is_convex());
    EXPECT_EQ(text(none.split()), "none");
}

TEST(subcircuit, connection_needs_a_selected_path) {
    Gate16 h = G("h"), cx = G("cx");
    IdentityCirc id = identity({I(h, {0}), I(h, {1}), I(cx, {0, 1}), I(cx, {0, 1}), I(h, {0}), I(h, {1})}, {0, 1});
    IdentityWiring w(id);
    EXPECT_FALSE(IdentitySubcircuit(w, 0b000011).is_connected());  // both touch the unselected cx
    EXPECT_TRUE(IdentitySubcircuit(w, 0b000111).is_connected());
    EXPECT_FALSE(IdentitySubcircuit(w, 0b110000).is_connected());
    EXPECT_TRUE(IdentitySubcircuit(w, 0b010001).is_connected());  // around the cycle on wire 0
}

TEST(subcircuit, split_cases) {
    auto ids = sample_identities();
    struct Case {
        size_t id;
        uint64_t gates;
        const char *expected;
    };
    const Case cases[] = {
        // one instruction: the rest starts after it, those before it come last, relabelled
        {2, 0b010, "Circuit { cx(1, 0) (0 1) } + Circuit { cx(0, 1) cx(1, 0) (1 0) }"},
        // everything of a two-instruction identity... here the one-instruction identity
        {1, 0b1, "Circuit { swap(0, 1) (0 1) } + Circuit { (1 0) }"},
        // phase 1 carries the unselected x(1) around the cycle
        {3, 0b000101, "Circuit { h(0) cx(0, 1) (0 1) } + Circuit { cx(0, 1) x(1) h(0) x(1) (0 1) }"},
        // phase 2 brings the last gate to the front, relabelled through the permutation
        {2, 0b101, "Circuit { cx(1, 0) cx(0, 1) (0 1) } + Circuit { cx(1, 0) (1 0) }"},
        // phase 2 meets a run that shares a qubit with the block
        {4, 0b000101, "none"},
        {5, 0b11111111, "Circuit { t(0) t(0) t(0) t(0) t(0) t(0) t(0) t(0) (0) } + Circuit { (0) }"},
        // everything of a two-instruction identity: the rest is empty and keeps the permutation
        {9, 0b11, "Circuit { swap(0, 1) swap(1, 2) (0 1 2) } + Circuit { (1 2 0) }"},
    };
    for (const Case &c : cases) {
        // Each case builds its own wiring from its identity.
        IdentityWiring w(ids[c.id]);
        EXPECT_EQ(text(IdentitySubcircuit(w, c.gates).split()), c.expected) << c.id << " " << c.gates;
    }
}

TEST(subcircuit, agrees_with_reference_on_every_selection) {
    for (const IdentityCirc &id : sample_identities()) {
        IdentityWiring w(id);
        // Every mask of the identity is tried. The sample identities have at most 9 instructions,
        // so this is at most 512 masks each.
        for (uint64_t mask = 0; mask < (uint64_t{1} << id.len()); ++mask) {
            IdentitySubcircuit sub(w, mask);
            Reference ref{id, bits_of(mask, id.len())};
            SCOPED_TRACE(id.str() + " " + std::to_string(mask));
            ASSERT_EQ(sub.inputs(), ref.ports(false));
            ASSERT_EQ(sub.outputs(), ref.ports(true));
            ASSERT_EQ(sub.is_connected(), ref.connected());
            ASSERT_EQ(sub.is_convex(), ref.convex());
            auto got = sub.split();
            ASSERT_EQ(text(got), text(ref.split()));
            if (got) {
                // The block holds exactly the selected gates.
                ASSERT_EQ(got->first.len(), static_cast<size_t>(std::popcount(mask)));
                IdentityCirc::unchecked(got->first + got->second);  // still an identity
            }
        }
    }
}

TEST(subcircuit, parallel_splits_follow_the_row) {
    auto ids = sample_identities();
    for (const IdentityCirc &id : random_identities()) {
        if (id.len() <= 14) ids.push_back(id);
    }
    for (const IdentityCirc &id : ids) {
        // `expected` is built in row order, so the equality also checks that the parallel result
        // keeps subset order.
        std::vector<std::pair<Circ, Circ>> expected;
        for (uint32_t mask : combinations(id.len())) {
            Reference ref{id, bits_of(mask, id.len())};
            if (!ref.connected() || !ref.convex()) continue;
            if (auto s = ref.split()) expected.push_back(std::move(*s));
        }
        EXPECT_EQ(IdentitySubcircuit::par_subcircuit_splits(id), expected) << id.str();
        // Each split adds two entries (block length, rest length), so after flattening the block
        // lengths sit at even positions.
        auto both_lens = [](Circ &&block, Circ &&rest, std::vector<size_t> &out) {
            out.push_back(block.len());
            out.push_back(rest.len());
        };
        auto lens = IdentitySubcircuit::par_split_groups<size_t>(id, both_lens);
        std::vector<size_t> flat;
        // The group outputs are concatenated in group order, which the group layout makes row
        // order.
        for (const auto &group : lens) flat.insert(flat.end(), group.begin(), group.end());
        ASSERT_EQ(flat.size(), 2 * expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(flat[2 * i], expected[i].first.len());
    }
}

TEST(subcircuit, wiring_matches_the_neighbour_queries) {
    for (const IdentityCirc &id : random_identities()) {
        IdentityWiring w(id);
        for (size_t i = 0; i < id.len(); ++i) {
            // `nargs` must equal the number of links, and each forward and backward entry must
            // match the query for the same argument position.
            WireLinks next = id.qargs_forward(i), prev = id.qargs_backward(i);
            ASSERT_EQ(w.nargs(i), next.size()) << id.str();
            for (size_t a = 0; a < next.size(); ++a) {
                ASSERT_EQ(w.forward(i, a), next[a]) << id.str() << " " << i;
                ASSERT_EQ(w.backward(i, a), prev[a]) << id.str() << " " << i;
            }
        }
    }
    // A wire that does not close up (only unchecked values can hold one) fails as the queries do.
    IdentityCirc open =
        IdentityCirc::without_check(Circ::create({I(G("h"), {0}), I(G("h"), {1})}, Permut32::from_iter({1, 0})));
    EXPECT_EQ(panic_text([&] { IdentityWiring w(open); }), panic_text([&] { open.qargs_forward(0); }));
    EXPECT_EQ(panic_text([&] { open.qargs_forward(0); }), "Identity { h(0) h(1) (1 0) } [18446744073709551615]");
}

TEST(subcircuit, groups_hold_the_connected_part_of_the_row) {
    for (const IdentityCirc &id : random_identities()) {
        for (size_t max_gates : {size_t{1}, size_t{3}, SIZE_MAX}) {
            std::vector<uint32_t> expected;
            for (uint32_t mask : combinations(id.len())) {
                // Groups are keyed by lowest gate, so the empty mask belongs to none and is left
                // out here.
                if (mask != 0 && static_cast<size_t>(std::popcount(mask)) <= max_gates &&
                    Reference{id, bits_of(mask, id.len())}.connected()) {
                    expected.push_back(mask);
                }
            }
            SplitGroups groups(id, max_gates);
            std::vector<uint32_t> got;
            std::vector<bool> handed_out(groups.size());
            for (size_t g = 0; g < groups.size(); ++g) {
                // Each group's selections must have exactly that group's gate count. Concatenated
                // over groups, they must reproduce the filtered row in order.
                for (uint32_t mask : groups.selections(g)) {
                    ASSERT_EQ(static_cast<size_t>(std::popcount(mask)), groups.gates(g));
                    got.push_back(mask);
                }
                // `handed_out` has one flag per group. All flags set after `size()` calls means
                // `by_work` is a permutation of the group indices.
                handed_out[groups.by_work(g)] = true;
            }
            ASSERT_EQ(got, expected) << id.str() << " " << max_gates;
            EXPECT_TRUE(std::all_of(handed_out.begin(), handed_out.end(), [](bool b) { return b; }));
        }
    }
}

TEST(subcircuit, first_failure_in_row_order_reaches_caller) {
    // Every block of two or more gates fails; larger ones are handed out first, so they fail first in
    // time, yet the caller sees the failure of the first such block of the row.
    for (const IdentityCirc &id : random_identities()) {
        if (id.len() < 8) continue;
        // The expected message is the first split in row order with two or more gates. No earlier
        // block throws, so its text is what must reach the caller.
        std::optional<std::string> expected;
        for (uint32_t mask : combinations(id.len())) {
            Reference ref{id, bits_of(mask, id.len())};
            if (std::popcount(mask) < 2 || !ref.connected() || !ref.convex()) continue;
            if (auto s = ref.split()) {
                expected = s->first.str();
                break;
            }
        }
        if (!expected) continue;
        auto fail_on_long = [](Circ &&block, Circ &&, std::vector<int> &out) {
            // The block text becomes the exception message, which identifies which block's failure
            // was rethrown.
            if (block.len() >= 2) throw std::runtime_error(block.str());
            out.push_back(1);
        };
        try {
            IdentitySubcircuit::par_split_groups<int>(id, fail_on_long);
            // Reached only when `par_split_groups` returned without throwing.
            ADD_FAILURE() << "no failure for " << id.str();
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), *expected) << id.str();
        }
    }
}

TEST(subcircuit, limits) {
    // Twenty instructions are one more than the rows of `combinations` cover.
    std::vector<Instr32> twenty(20, I(G("h"), {0}));
    IdentityCirc id = identity(twenty, {0});
    EXPECT_EQ(panic_text([&] { IdentitySubcircuit::par_subcircuit_splits(id); }),
              "Subcircuit splits cover identities of at most 19 instructions, got 20");
    // Sixty-six instructions exceed the 64 bits of a selection mask, so the wiring constructor
    // fails.
    std::vector<Instr32> many(66, I(G("h"), {0}));
    IdentityCirc long_id = identity(many, {0});
    EXPECT_EQ(panic_text([&] { IdentityWiring w(long_id); }),
              "Gate selections cover identities of at most 64 instructions, got 66");
    IdentityCirc small = identity({I(G("h"), {0}), I(G("h"), {0})}, {0});
    IdentityWiring w(small);
    // Bit 2 names an instruction past the end of a two-instruction identity, which the constructor
    // rejects.
    EXPECT_EQ(panic_text([&] { IdentitySubcircuit(w, 0b100); }),
              "Gate selection 0x4 names instructions beyond the identity's 2");
}

}  // namespace
}  // namespace tarnwick
