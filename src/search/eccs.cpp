/*
 * Expands equivalence classes of circuits into concrete circuits, text, a randomized re-check,
 * identity triples and binary files. Every use relates a member to member 0: the inverse of member
 * 0's permutation times member j's permutation gives a relative permutation. That relative
 * permutation becomes trailing SWAP instructions (circuits, check) or replaces the stored one
 * (simplify_permute). check and to_identity_circuits poll for interruption once per class and
 * count their work through spend_work. The binary layout is the class count, then each class, then
 * the qubit count; reading checks each member against member 0.
 */
#include "search/eccs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "circ/gate/gates.hpp"
#include "state/gates.hpp"
#include "state/state_vec.hpp"
#include "utils/fmt_join.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"
#include "utils/postcard_file.hpp"

namespace tarnwick {

namespace {

// Only a file can hold a class without members; every reader of member 0 fails the same way.
const ECCMember &reference_member(const ECC &ecc) {
    if (ecc.members.empty()) panic("ECC without members: a class needs at least one circuit");
    return ecc.members.front();
}

}  // namespace

// An identity permutation adds nothing; otherwise each exchange from generate_swaps becomes one
// SWAP on qubits a and b, appended after the existing instructions.
void append_swaps(std::vector<Instr32> &out, Permut32 r) {
    if (r.is_identity()) return;
    Gate16 swap = gates::SWAP;
    for (auto [a, b] : r.generate_swaps()) out.push_back(Instr32::create(swap, {a, b}));
}

std::vector<std::vector<Instr32>> ECC::circuits() const {
    // With q = inv(p0), member 0 gets r = inv(p0) * p0, the identity, so its circuit has no SWAPs.
    // For example, inv(1 0 2) * (0 2 1) = (1 2 0) gives member 1 two SWAPs.
    Permut32 q = reference_member(*this).perm.inv();
    std::vector<std::vector<Instr32>> out;
    out.reserve(members.size());
    for (const ECCMember &m : members) {
        Permut32 r = q * m.perm;
        auto &c = out.emplace_back();
        c.reserve(m.instrs.size() + 8);
        c.assign(m.instrs.begin(), m.instrs.end());
        append_swaps(c, r);
    }
    return out;
}

// q must be taken before the loop, because the loop overwrites member 0's permutation with the
// identity. Recomputing it inside the loop would leave later members unchanged. circuits() of the
// result equals that of the input, since inv(identity) * r = r.
ECC ECC::simplify_permute() && {
    Permut32 q = reference_member(*this).perm.inv();
    for (ECCMember &m : members) m.perm = q * m.perm;
    return std::move(*this);
}

std::string ECC::str() const {
    std::string out = "ECC {\n";
    // Each circuit's instructions are joined by spaces, so an empty circuit prints as a lone tab
    // and comma.
    for (const auto &c : circuits()) fmt::format_to(std::back_inserter(out), "\t{},\n", fjoin(c, " "));
    out += "}";
    return out;
}

// Layout per class: member count, then for each member its instruction count, its instructions and
// its permutation.
void ECC::encode(PostcardWriter &w) const {
    w.len(members.size());
    for (const ECCMember &m : members) {
        w.len(m.instrs.size());
        for (Instr32 i : m.instrs) i.encode(w);
        m.perm.encode(w);
    }
}

ECC ECC::decode(PostcardFileReader &r) {
    ECC ecc;
    uint64_t n = r.len();
    // n is read from the file, so the reservation goes through reserve_hint; a huge announced
    // count ends in an end-of-buffer error rather than a huge allocation up front.
    ecc.members.reserve(postcard::reserve_hint<ECCMember>(n));
    for (uint64_t j = 0; j < n; ++j) {
        ECCMember &m = ecc.members.emplace_back();
        uint64_t k = r.len();
        m.instrs.reserve(postcard::reserve_hint<Instr32>(k));
        for (uint64_t i = 0; i < k; ++i) m.instrs.push_back(Instr32::decode(r));
        m.perm = Permut32::decode(r);
        // Members are circuits of one qubit count: every later use relates them to member 0.
        if (auto defect = Circ::stored_defect(m.instrs, m.perm)) throw PostcardError(*defect);
        // For j = 0, front() is m itself, so only later members can fail this test.
        if (const Permut32 first = ecc.members.front().perm; m.perm.len() != first.len()) {
            throw PostcardError(fmt::format("invalid class: member {} has a permutation of length {}, member 0 one of {}",
                                            j, m.perm.len(), first.len()));
        }
    }
    return ecc;
}

std::string ECCs::str() const {
    std::string out;
    for (const ECC &ecc : eccs) {
        // Single-member classes print nothing, and the separator goes only between printed
        // classes.
        if (ecc.members.size() < 2) continue;
        if (!out.empty()) out += " & ";
        out += ecc.str();
    }
    return out;
}

std::vector<ECC> ECCs::check(ChaCha12 &rng) const {
    // Qubit indices of circuits are below 8, so a larger count is no set the search can make, and
    // its state could exhaust memory.
    if (nqubits > Permut32::MAX_LEN) {
        panic(
            fmt::format("Cannot check ECCs of {} qubits: circuits have at most {} qubits", nqubits, Permut32::MAX_LEN));
    }
    // One random state serves every class and member, so all keys are hashes of the same input.
    const StateVec s = StateVec::from_random(rng, static_cast<uint32_t>(nqubits));
    const Gate16 swap = gates::SWAP;
    // work is a reused buffer; each key_of call resets it from s before applying gates.
    StateVec work = s;
    auto key_of = [&](const ECCMember &m, Permut32 q) {
        // Same circuit as ECC::circuits, applied without materializing it.
        Permut32 r = q * m.perm;
        work = s;
        apply_gates(work, m.instrs);
        if (!r.is_identity()) {
            for (auto [a, b] : r.generate_swaps()) {
                const uint8_t qs[2] = {a, b};
                apply_gate(work, swap, qs);
            }
        }
        // Removing the global phase lets members that differ only by a phase, such as -I against
        // the empty circuit, hash the same.
        work.normalize_arg();
        // The copy, the short runs that apply_gates leaves uncounted, and the hash.
        spend_work(work.len());
        return work.hash_value();
    };
    std::vector<ECC> failed;
    for (const ECC &ecc : eccs) {
        poll_interrupt();
        const ECCMember &first = reference_member(ecc);
        Permut32 q = first.perm.inv();
        // Each member is compared with member 0's key; the first mismatch records one copy of the
        // class and stops.
        uint64_t key0 = key_of(first, q);
        for (size_t j = 1; j < ecc.members.size(); ++j) {
            if (key_of(ecc.members[j], q) != key0) {
                failed.push_back(ecc);
                break;
            }
        }
    }
    return failed;
}

ECCs ECCs::filter_single() const {
    // The qubit count is kept even when no class survives.
    ECCs out{{}, nqubits};
    for (const ECC &ecc : eccs) {
        if (ecc.members.size() >= 2) out.eccs.push_back(ecc);
    }
    return out;
}

std::vector<std::tuple<IdentityCirc, Circ, Circ>> ECCs::to_identity_circuits(ChaCha12 &rng) const {
    std::vector<std::tuple<IdentityCirc, Circ, Circ>> out;
    for (const ECC &ecc : eccs) {
        poll_interrupt();
        const ECCMember &first = reference_member(ecc);
        // f is member 0 inverted, so f followed by an equivalent member is an identity.
        const Circ f = Circ::create(first.instrs, first.perm).inverse();
        for (size_t j = 1; j < ecc.members.size(); ++j) {
            Circ c = Circ::create(ecc.members[j].instrs, ecc.members[j].perm);
            // Counted here as well as by the canonical form, which counts only long ones.
            spend_work(f.len() + c.len() + 1);
            // rotate_representative gives the canonical form of f + c; it panics when the product
            // is not an identity.
            IdentityCirc id = (f + c).rotate_representative(rng);
            out.emplace_back(std::move(id), f, std::move(c));
        }
    }
    // Tuples compare by the identity first, then f, then c; the stable sort keeps the emission
    // order for equal triples.
    sort_polling(out.begin(), out.end(), std::less<>(), SortOrder::stable);
    return out;
}

void ECCs::encode(PostcardWriter &w) const {
    w.len(eccs.size());
    for (const ECC &ecc : eccs) ecc.encode(w);
    // The qubit count comes after all classes, as decode expects.
    w.varint_u64(nqubits);
}

ECCs ECCs::decode(PostcardFileReader &r) {
    ECCs out;
    uint64_t n = r.len();
    out.eccs.reserve(postcard::reserve_hint<ECC>(n));
    for (uint64_t c = 0; c < n; ++c) out.eccs.push_back(ECC::decode(r));
    out.nqubits = r.varint_u64();
    return out;
}

void ECCs::dump_postcard(const std::string &path) const {
    // Files name gates by text; one that reads back as another gate would change the meaning silently.
    auto check_gates = [&] {
        StoredGates gates;
        for (const ECC &ecc : eccs) {
            for (const ECCMember &m : ecc.members) {
                spend_work(m.instrs.size() + 1);
                for (Instr32 i : m.instrs) gates.add(i.gate());
            }
        }
        gates.check();
    };
    write_postcard_file(path, check_gates, [&](PostcardWriter &w) { encode(w); });
}

ECCs ECCs::from_postcard(const std::string &path) {
    return read_postcard_file(path, [](PostcardFileReader &r) { return decode(r); });
}

}  // namespace tarnwick
