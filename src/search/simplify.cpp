#include "search/simplify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <functional>

#include "utils/fmt_join.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

std::vector<Instr32> read_out(const InstrList &list, Permut32 p) {
    const Permut32 inv = p.inv();
    std::vector<Instr32> out;
    // One walk over the cells; searched circuits are short, so this is one allocation for nearly all.
    out.reserve(16);
    for (Instr32 i : list) out.push_back(i.apply_permutation(inv));
    return out;
}

std::vector<Instr32> read_out_in_time_order(const InstrList &list, Permut32 p) {
    const Permut32 inv = p.inv();
    // Counted first, so the vector is allocated once at its exact size; the second walk finds the
    // cells in cache.
    size_t n = 0;
    for (auto it = list.begin(); it != list.end(); ++it) ++n;
    std::vector<Instr32> out(n);
    for (Instr32 i : list) out[--n] = i.apply_permutation(inv);
    return out;
}

ECCMember simplify(const CircTriple &triple) {
    return ECCMember{read_out_in_time_order(triple.circ, triple.front_perm), triple.back_perm * triple.front_perm};
}

ECC simplify(const CircuitECC &raw) {
    if (raw.circuits.empty()) panic("CircuitECC without circuits: a class needs at least one circuit");
    ECC ecc;
    ecc.members.reserve(raw.circuits.size());
    for (const CircTriple &t : raw.circuits) ecc.members.push_back(simplify(t));
    if (ecc.members.size() > 1) {
        std::stable_sort(ecc.members.begin(), ecc.members.end(), [](const ECCMember &a, const ECCMember &b) {
            if (a.instrs.size() != b.instrs.size()) return a.instrs.size() < b.instrs.size();
            return a < b;
        });
    }

    const ECCMember &first = ecc.members.front();
    uint8_t used = 0;
    for (Instr32 i : first.instrs) used |= i.arg_mask();
    const Permut32 uniform_inv = Permut32::from_iter_with_ext(first.perm.len(), used);
    if (uniform_inv.is_identity()) return ecc;
    const Permut32 uniform = uniform_inv.inv();
    for (ECCMember &m : ecc.members) {
        for (Instr32 &i : m.instrs) i = i.apply_permutation(uniform);
        m.perm = uniform * m.perm * uniform_inv;
    }
    return ecc;
}

namespace {

// Order-preserving small codes for the instructions that start the classes' first members: code 0 ends a
// list, codes 1, 2, ... follow Instr32 order. With few distinct instructions (a search places few), a
// 64-bit word holds the codes of a dozen or more leading instructions.
class InstrCodes {
public:
    explicit InstrCodes(const std::vector<ECC> &eccs) {
        size_t gates = 0;
        for (const ECC &ecc : eccs) {
            if (ecc.members.empty()) panic("ECC without members: a class needs at least one circuit");
            for (Instr32 i : ecc.members[0].instrs) gates = std::max<size_t>(gates, i.gate_.idx + size_t{1});
        }
        gate_rank_.assign(gates, 0);
        for (const ECC &ecc : eccs)
            for (Instr32 i : ecc.members[0].instrs) gate_rank_[i.gate_.idx] = 1;
        for (uint32_t &r : gate_rank_) r = r != 0 ? ranks_++ : 0;
        // Every (slot 0, slot 1, gate) combination in Instr32 order; the ones in use get codes.
        code_.assign(SLOT_VALUES * SLOT_VALUES * ranks_, 0);
        for (const ECC &ecc : eccs)
            for (Instr32 i : ecc.members[0].instrs) code_[position(i)] = 1;
        uint32_t next = 0;
        for (uint32_t &c : code_) c = c != 0 ? ++next : 0;
        bits_ = std::max(1, static_cast<int>(std::bit_width(next)));
    }

    /// The codes of the first instructions of `instrs`, the first one highest, then zeros.
    uint64_t prefix(const std::vector<Instr32> &instrs) const {
        uint64_t key = 0;
        int shift = 64;
        for (Instr32 i : instrs) {
            if (shift < bits_) break;
            shift -= bits_;
            key |= static_cast<uint64_t>(code_[position(i)]) << shift;
        }
        return key;
    }

private:
    // A slot holds a qubit below 8 or the unused 0xFF, which comes after every qubit.
    static constexpr size_t SLOT_VALUES = 9;
    static size_t slot(uint8_t s) { return std::min<size_t>(s, SLOT_VALUES - 1); }
    size_t position(Instr32 i) const {
        return (slot(i.qargs_.slots[0]) * SLOT_VALUES + slot(i.qargs_.slots[1])) * ranks_ + gate_rank_[i.gate_.idx];
    }

    std::vector<uint32_t> gate_rank_;
    uint32_t ranks_ = 0;
    std::vector<uint32_t> code_;
    int bits_ = 1;
};

}  // namespace

void sort_eccs(std::vector<ECC> &eccs) {
    const size_t n = eccs.size();
    if (n < 2) return;
    // Sorting the classes themselves compares through two levels of pointers and moves every class
    // about log n times. Instead sort (key, position) pairs, where the key packs the leading
    // instructions of the first member so that it decides most comparisons by itself; classes whose
    // keys tie are ordered by the full comparison. Each class then moves once.
    const InstrCodes codes(eccs);
    std::vector<std::pair<uint64_t, uint32_t>> order(n);
    for (size_t i = 0; i < n; ++i) {
        poll_interrupt();
        order[i] = {codes.prefix(eccs[i].members[0].instrs), static_cast<uint32_t>(i)};
    }
    sort_polling(order.begin(), order.end(), std::less<>(), SortOrder::any);
    for (size_t a = 0, b; a < n; a = b) {
        poll_interrupt();
        for (b = a + 1; b < n && order[b].first == order[a].first; ++b) {
        }
        if (b - a > 1) {
            std::stable_sort(order.begin() + a, order.begin() + b,
                             [&](const auto &x, const auto &y) { return eccs[x.second] < eccs[y.second]; });
        }
    }
    // Position k takes the class from position order[k].second: follow each cycle once.
    for (size_t i = 0; i < n; ++i) {
        if (order[i].second == i) continue;
        ECC held = std::move(eccs[i]);
        size_t j = i;
        for (;;) {
            const size_t from = order[j].second;
            order[j].second = static_cast<uint32_t>(j);
            if (from == i) {
                eccs[j] = std::move(held);
                break;
            }
            eccs[j] = std::move(eccs[from]);
            j = from;
        }
    }
}

ECCs simplify(const RawECCs &map) {
    ECCs out{{}, map.nqubits};
    out.eccs.reserve(map.inner.size());
    for (const auto &[key, raw] : map.inner) {
        poll_interrupt();
        out.eccs.push_back(simplify(raw));
    }
    sort_eccs(out.eccs);
    return out;
}

std::string display(const CircTriple &triple) {
    ECCMember m = simplify(triple);
    return fmt::format("{} {}", fjoin(m.instrs, " "), m.perm);
}

std::string display(const CircuitECC &ecc) {
    std::vector<std::string> triples;
    triples.reserve(ecc.circuits.size());
    for (const CircTriple &t : ecc.circuits) triples.push_back(display(t));
    return fmt::format("CircuitECC {{{}}}", fjoin(triples, ", "));
}

}  // namespace tarnwick
