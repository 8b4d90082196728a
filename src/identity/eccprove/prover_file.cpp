#include "identity/eccprove/prover_file.hpp"

#include <utility>
#include <vector>

#include "circ/gate.hpp"

namespace tarnwick {

namespace {

Instr32 decode_instr(PostcardFileReader &r) {
    Gate16 gate = Gate16::from_name_or_fail(r.str());
    uint8_t s0 = r.u8();
    uint8_t s1 = r.u8();
    if (auto defect = Instr32::stored_defect(gate, s0, s1)) throw PostcardError(*defect);
    Instr32 out{gate, {}};
    out.qargs_.slots = {s0, s1};
    return out;
}

// Stored circuits are checked against the invariant here, so that a bad file fails while it is read
// rather than inside a later rule round.
Circ decode_circ(PostcardFileReader &r) {
    uint64_t n = r.len();
    std::vector<Instr32> instrs;
    instrs.reserve(postcard::reserve_hint<Instr32>(n));
    for (uint64_t i = 0; i < n; ++i) instrs.push_back(decode_instr(r));
    Permut32 perm = Permut32::from_stored(r.varint_u32());
    if (auto defect = Circ::stored_defect(instrs, perm)) throw PostcardError(*defect);
    return Circ::create(std::move(instrs), perm);
}

}  // namespace

void encode_prover(PostcardWriter &w, const IdentityProver &p) {
    w.len(p.assume.size());
    for (const IdentityCirc &id : p.assume) id.encode(w);
    w.len(p.proved.size());
    for (const IdentityCirc &id : p.proved) id.encode(w);
    w.len(p.circ_map.size());
    for (const auto &[key, alternatives] : p.circ_map) {
        key.encode(w);
        w.len(alternatives.size());
        for (const Circ &c : alternatives) c.encode(w);
    }
}

IdentityProver decode_prover(PostcardFileReader &r) {
    IdentityProver p;
    uint64_t n = r.len();
    p.assume.reserve(postcard::reserve_hint<IdentityCirc>(n));
    for (uint64_t i = 0; i < n; ++i) p.assume.push_back(IdentityCirc::without_check(decode_circ(r)));
    n = r.len();
    for (uint64_t i = 0; i < n; ++i) p.proved.insert(IdentityCirc::without_check(decode_circ(r)));
    n = r.len();
    for (uint64_t i = 0; i < n; ++i) {
        Circ key = decode_circ(r);
        uint64_t k = r.len();
        std::vector<Circ> alternatives;
        alternatives.reserve(postcard::reserve_hint<Circ>(k));
        for (uint64_t j = 0; j < k; ++j) alternatives.push_back(decode_circ(r));
        p.circ_map.insert_or_assign(std::move(key), std::move(alternatives));
    }
    return p;
}

void dump_prover(const std::string &path, const IdentityProver &p) {
    write_postcard_file(path, [&](PostcardWriter &w) { encode_prover(w, p); });
}

IdentityProver load_prover(const std::string &path) {
    return read_postcard_file(path, [](PostcardFileReader &r) { return decode_prover(r); });
}

}  // namespace tarnwick
