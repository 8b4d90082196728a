#include "search/simplify.hpp"

#include <fmt/format.h>

#include <algorithm>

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

ECCMember simplify(const CircTriple &triple) {
    ECCMember m{read_out(triple.circ, triple.front_perm), triple.back_perm * triple.front_perm};
    std::reverse(m.instrs.begin(), m.instrs.end());
    return m;
}

ECC simplify(const CircuitECC &raw) {
    if (raw.circuits.empty()) panic("CircuitECC without circuits: a class needs at least one circuit");
    ECC ecc;
    ecc.members.reserve(raw.circuits.size());
    for (const CircTriple &t : raw.circuits) ecc.members.push_back(simplify(t));
    std::stable_sort(ecc.members.begin(), ecc.members.end(), [](const ECCMember &a, const ECCMember &b) {
        if (a.instrs.size() != b.instrs.size()) return a.instrs.size() < b.instrs.size();
        return a < b;
    });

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

ECCs simplify(const RawECCs &map) {
    ECCs out{{}, map.nqubits};
    out.eccs.reserve(map.inner.size());
    for (const auto &[key, raw] : map.inner) {
        poll_interrupt();
        out.eccs.push_back(simplify(raw));
    }
    // Sorting a large set takes a while: it may be interrupted too (the set is dropped then).
    std::stable_sort(out.eccs.begin(), out.eccs.end(), [](const ECC &a, const ECC &b) {
        poll_interrupt();
        return a < b;
    });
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
