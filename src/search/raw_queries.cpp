#include "search/raw_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "search/simplify.hpp"
#include "utils/fmt_join.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"
#include "utils/pool.hpp"

namespace tarnwick {

namespace {

std::vector<Instr32> mapped(std::span<const Instr32> instrs, Permut32 p) {
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    for (Instr32 i : instrs) out.push_back(i.apply_permutation(p));
    return out;
}

uint64_t key_of(const Evaluator &evaluator, std::span<const Instr32> instrs) {
    return std::get<0>(evaluator.evaluate(instrs)).hash_value();
}

// The lowest `n` bits.
uint64_t full_mask(size_t n) { return n == 0 ? 0 : ~uint64_t{0} >> (64 - n); }

// Rounds of matching surface gates until a round matches none.
void reduce_pass(std::span<const Instr32> a, uint64_t &ma, std::span<const Instr32> b, uint64_t &mb) {
    for (;;) {
        const auto sa = circuit_get_surface_gates_hashmap(a, ma);
        const auto sb = circuit_get_surface_gates_hashmap(b, mb);
        bool matched = false;
        for (const auto &[g, i] : sa) {
            for (const auto &[h, j] : sb) {
                if (h == g) {
                    ma &= ~(uint64_t{1} << i);
                    mb &= ~(uint64_t{1} << j);
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) return;
    }
}

// Keeps position i when bit i of the front mask and bit len-1-i of the back mask are both set.
std::vector<Instr32> retain_by_masks(std::span<const Instr32> c, uint64_t front, uint64_t back) {
    std::vector<Instr32> out;
    const size_t n = c.size();
    for (size_t i = 0; i < n; ++i) {
        if (((front >> i) & 1) && ((back >> (n - 1 - i)) & 1)) out.push_back(c[i]);
    }
    return out;
}

}  // namespace

ECCMember reframe(const CircTriple &t, Permut32 front, Permut32 back) {
    const Permut32 e = t.front_perm * front.inv();
    return ECCMember{read_out_in_time_order(t.circ, e), back.inv() * t.back_perm * e};
}

std::optional<ECC> find_equivalents(const RawECCs &self, const Evaluator &evaluator, std::span<const Instr32> instrs) {
    const auto [key_state, front, back, forward] = evaluator.evaluate(instrs);
    const CircuitECC *k = self.inner.find(key_state.hash_value());
    if (k == nullptr) return std::nullopt;
    ECC out;
    out.members.reserve(k->circuits.size());
    for (const CircTriple &t : k->circuits) out.members.push_back(reframe(t, front, back));
    return out;
}

std::optional<uint64_t> compute_next_key(const RawECCs &self, const Evaluator &evaluator, uint64_t current_key,
                                         Instr32 instr) {
    const CircuitECC *k = self.inner.find(current_key);
    if (k == nullptr) return std::nullopt;
    std::vector<Instr32> list = k->circuits.front().instrs();
    list.push_back(instr);
    const uint64_t key = key_of(evaluator, list);
    if (!self.inner.contains(key)) return std::nullopt;
    return key;
}

RawECCs switch_evaluator(const RawECCs &self, const Evaluator &evaluator) {
    RawECCs result = RawECCs::create(evaluator);
    const uint64_t fresh_key = evaluator.initial_key();
    bool fresh_standing = true;
    // The lists stay where self made them; sharing the arena keeps them alive as long as either map.
    result.arena = self.arena;
    // A frame of the set at the evaluator's qubit count: qubits that a count adds stay where they are.
    const uint8_t n = static_cast<uint8_t>(evaluator.nqubits());
    auto fit = [n](Permut32 p) {
        if (p.len() <= n) return Permut32::coordinate_permute(p, Permut32::identity(n)).first;
        for (uint8_t q = n; q < p.len(); ++q) {
            if (p.at(q) != q) {
                panic(fmt::format("Cannot re-key a raw set of {} qubits under an evaluator of {}: a stored circuit's "
                                  "frame moves qubit {}",
                                  p.len(), n, q));
            }
        }
        return p.shrink(n);
    };
    for (const auto &[old_key, a] : self.inner) {
        poll_interrupt();
        const CircTriple &t0 = a.circuits.front();
        const std::vector<Instr32> first = t0.instrs();
        const auto [key_state, front0, back0, forward] = evaluator.evaluate(first);
        const uint64_t k = key_state.hash_value();
        // The class keeps one frame: every circuit moves to the new one by the change of frame of the
        // first circuit, so members stay equivalent and none turns into a copy of another.
        const Permut32 back_change = back0 * fit(t0.back_perm).inv();
        const Permut32 front_change = fit(t0.front_perm).inv() * front0;
        CircuitECC moved;
        moved.size = static_cast<uint32_t>(first.size());
        moved.circuits.push_back(CircTriple{front0, t0.circ, back0});
        for (size_t i = 1; i < a.circuits.size(); ++i) {
            const CircTriple &t = a.circuits[i];
            const std::vector<Instr32> instrs = t.instrs();
            // A class may hold many circuits: each one's run counts.
            spend_work((instrs.size() + 1) * evaluator.initial_state.len());
            const Evaluation e = evaluator.evaluate_multiple(instrs);
            const PermPair wanted{fit(t.front_perm) * front_change, back_change * fit(t.back_perm)};
            if (e.key.hash_value() != k || std::ranges::find(e.pairs, wanted) == e.pairs.end()) {
                panic("Inconsistent ECC detected during evaluator switch");
            }
            moved.circuits.push_back(CircTriple{wanted.front, t.circ, wanted.back});
        }
        // Only the empty-circuit class that `create` put there gives way, once; a class of self never does,
        // or its circuits would be lost.
        const bool over_fresh = fresh_standing && k == fresh_key;
        if (const CircuitECC *standing = result.inner.find(k); standing != nullptr && !over_fresh) {
            panic(
                fmt::format("Hash collision detected during evaluator switch: {} vs {}", standing->debug(), a.debug()));
        }
        if (over_fresh) fresh_standing = false;
        result.inner.insert_or_assign(k, std::move(moved));
    }
    return result;
}

void check_identity_subset(const RawECCs &self, const RawECCs &ecc1, const Evaluator &evaluator) {
    constexpr size_t CHUNK = 4096;
    const size_t classes = self.inner.size();
    for (size_t start = 0; start < classes; start += CHUNK) {
        registering_adjoints_first([&] {
            par_for_each(std::views::iota(start, std::min(start + CHUNK, classes)), [&](size_t c) {
                for (const ECCMember &m : simplify(self.inner.entry(c).second).members) {
                    // Each member is keyed and walked: a class of many members counts them all.
                    spend_work((m.instrs.size() + 1) * evaluator.initial_state.len());
                    if (!ecc1.inner.contains(key_of(evaluator, m.instrs))) {
                        panic("assertion failed: ecc1.contains_key(&bv.hash_value())");
                    }
                    checked_equivalent(ecc1, m.instrs, m.perm, evaluator);
                }
            });
        });
    }
}

namespace {

// One call of the checked walk: its arguments are the input or one of the caller's two cores.
struct WalkFrame {
    uint64_t args_hash;
    // Invariant: the instructions walked so far, followed by the identity, are equivalent to prefix
    // followed by p. So the whole input is prefix followed by perm * p.
    std::vector<Instr32> prefix;
    Permut32 p;
    size_t next = 0;
    // While the cores' own walks run: the class met, the prefix's pair, the cores, the first result.
    const CircuitECC *k = nullptr;
    Permut32 front, back;
    ECCMember core1, core2, r1;
    uint8_t awaiting = 0;  // 0: no core walk, 1: core1's, 2: core2's
};

uint64_t hash_args(std::span<const Instr32> instrs, Permut32 perm) {
    uint64_t h = 0xcbf29ce484222325 ^ perm.raw;
    for (Instr32 i : instrs) h = (h ^ i.packed()) * 0x100000001b3;
    return h ^ instrs.size();
}

}  // namespace

ECCMember checked_equivalent(const RawECCs &s, std::span<const Instr32> instrs, Permut32 perm,
                             const Evaluator &evaluator) {
    // The walks of cores are frames on the heap, so a deep walk cannot overflow a pool helper's stack; most
    // walks meet no core, and their one frame stays here.
    WalkFrame root;
    std::vector<WalkFrame> calls;
    auto at_depth = [&](size_t depth) -> WalkFrame & { return depth == 0 ? root : calls[depth - 1]; };
    auto args = [&](size_t depth) -> std::pair<std::span<const Instr32>, Permut32> {
        if (depth == 0) return {instrs, perm};
        const WalkFrame &caller = at_depth(depth - 1);
        const ECCMember &core = caller.awaiting == 1 ? caller.core1 : caller.core2;
        return {core.instrs, core.perm};
    };
    auto enter = [&](size_t depth) {
        const auto [c, q] = args(depth);
        // Permutations of different lengths do not compose: name the mismatch instead.
        const unsigned n = evaluator.nqubits();
        if (q.len() != n || s.nqubits != n) {
            panic(
                fmt::format("Checked equivalence needs one qubit count: the circuit's permutation has {} points, "
                            "the raw set {} qubits and the evaluator {}",
                            q.len(), s.nqubits, n));
        }
        // The walk is a function of its arguments: met again on its own path, it would repeat forever.
        const uint64_t h = hash_args(c, q);
        for (size_t d = 0; d < depth; ++d) {
            if (at_depth(d).args_hash != h) continue;
            const auto [c2, q2] = args(d);
            if (q2 == q && std::ranges::equal(c2, c)) {
                panic(fmt::format("Checked equivalence does not terminate: the circuit [{}] with permutation {} recurs",
                                  fjoin(c, ", "), q));
            }
        }
        WalkFrame &f = depth == 0 ? root : calls.emplace_back();
        f.args_hash = h;
        f.p = Permut32::identity(q.len());
    };
    // Continue from the class's first circuit in the prefix's labels.
    auto replace = [](WalkFrame &f) {
        const CircTriple &t0 = f.k->circuits.front();
        const Permut32 g = t0.front_perm * f.front.inv();
        f.prefix = read_out_in_time_order(t0.circ, g);
        f.p = f.p * f.back.inv() * t0.back_perm * g;
    };

    enter(0);
    std::optional<ECCMember> returned;
    for (;;) {
        const size_t depth = calls.size();
        WalkFrame &f = at_depth(depth);
        if (returned) {
            if (f.awaiting == 1) {
                f.r1 = std::move(*returned);
                returned.reset();
                f.awaiting = 2;
                enter(depth + 1);
                continue;
            }
            const ECCMember &r1 = f.r1, &r2 = *returned;
            if (r1 != r2) {
                panic(fmt::format(
                    "Non-deterministic equivalence detected during checked equivalence: \n {} vs {} \n {} {} vs {} "
                    "{} \n {} {} vs {} {}",
                    display(*f.k), fjoin(mapped(f.prefix, f.front.inv()), " "), fjoin(f.core1.instrs, ", "),
                    f.core1.perm, fjoin(f.core2.instrs, ", "), f.core2.perm, fjoin(r1.instrs, ", "), r1.perm,
                    fjoin(r2.instrs, ", "), r2.perm));
            }
            returned.reset();
            f.awaiting = 0;
            replace(f);
        }
        const auto [walked, q] = args(depth);
        bool called = false;
        while (!called && f.next < walked.size()) {
            f.prefix.push_back(walked[f.next++].apply_permutation(f.p.inv()));
            const auto [key_state, front, back, forward] = evaluator.evaluate(f.prefix);
            const CircuitECC *k = s.inner.find(key_state.hash_value());
            if (k == nullptr) continue;
            f.k = k;
            f.front = front;
            f.back = back;
            auto [core1, core2] = export_equivalence(*k, f.prefix, front, back);
            if (!core1.instrs.empty() || !core2.instrs.empty()) {
                f.core1 = std::move(core1);
                f.core2 = std::move(core2);
                f.awaiting = 1;
                called = true;
                enter(depth + 1);
            } else {
                replace(f);
            }
        }
        if (called) continue;

        const Evaluation e = evaluator.evaluate_multiple(f.prefix);
        const CircuitECC &k = s.inner.at(e.key.hash_value());
        const Permut32 frame = q * f.p;
        std::optional<ECCMember> best;
        for (const PermPair &pair : e.pairs) {
            for (const CircTriple &t : k.circuits) {
                ECCMember c = reframe(t, pair.front, pair.back);
                c.perm = frame * c.perm;
                if (!best || c < *best) best = std::move(c);
            }
        }
        if (depth == 0) return std::move(*best);
        calls.pop_back();
        returned = std::move(best);
    }
}

std::pair<ECCMember, ECCMember> export_equivalence(const CircuitECC &k, std::span<const Instr32> prefix, Permut32 front,
                                                   Permut32 back) {
    const ECCMember c0{mapped(prefix, front.inv()), back * front};
    for (const CircTriple &t : k.circuits) {
        ECCMember v = simplify(t);
        if (v == c0) return {ECCMember{{}, c0.perm}, ECCMember{{}, c0.perm}};
        ECCMember c = c0;
        if (reduce_equivalence(v.instrs, v.perm, c.instrs, c.perm) > 0) return {std::move(v), std::move(c)};
    }
    std::vector<std::string> triples;
    for (const CircTriple &t : k.circuits) triples.push_back(display(t));
    panic(fmt::format("No equivalence found during export_equivalence: {} = {} {}", fjoin(triples, ", "),
                      fjoin(c0.instrs, ", "), c0.perm));
}

size_t reduce_equivalence(std::vector<Instr32> &c1, Permut32 q1, std::vector<Instr32> &c2, Permut32 q2) {
    // Positions are bits of one 64-bit mask.
    for (size_t n : {c1.size(), c2.size()}) {
        if (n > 63) panic(fmt::format("Circuits of at most 63 instructions can be reduced, got {}", n));
    }
    uint64_t m1f = full_mask(c1.size()), m2f = full_mask(c2.size());
    reduce_pass(c1, m1f, c2, m2f);

    std::vector<Instr32> r1 = mapped(c1, q1), r2 = mapped(c2, q2);
    std::reverse(r1.begin(), r1.end());
    std::reverse(r2.begin(), r2.end());
    uint64_t m1b = full_mask(c1.size()), m2b = full_mask(c2.size());
    reduce_pass(r1, m1b, r2, m2b);

    std::vector<Instr32> k1 = retain_by_masks(c1, m1f, m1b), k2 = retain_by_masks(c2, m2f, m2b);
    const size_t removed = c1.size() - k1.size();
    if (removed != c2.size() - k2.size()) {
        panic(fmt::format("mask1f: {:b}, mask1b: {:b}, mask2f: {:b}, mask2b: {:b}", m1f, m1b, m2f, m2b));
    }
    c1 = std::move(k1);
    c2 = std::move(k2);
    return removed;
}

std::vector<std::pair<Instr32, uint8_t>> circuit_get_surface_gates_hashmap(std::span<const Instr32> instrs,
                                                                           uint64_t mask) {
    std::vector<std::pair<Instr32, uint8_t>> out;
    uint8_t touched = 0;
    for (size_t n = 0; n < instrs.size() && n < 64; ++n) {
        if (((mask >> n) & 1) == 0) continue;
        const uint8_t m = instrs[n].arg_mask();
        const bool surface = (m & touched) == 0;
        touched |= m;
        if (!surface) continue;
        auto same = std::find_if(out.begin(), out.end(), [&](const auto &e) { return e.first == instrs[n]; });
        if (same != out.end()) {
            same->second = static_cast<uint8_t>(n);
        } else {
            out.emplace_back(instrs[n], static_cast<uint8_t>(n));
        }
    }
    return out;
}

}  // namespace tarnwick
