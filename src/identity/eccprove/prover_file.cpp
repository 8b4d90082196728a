/*
 * Stores an IdentityProver as postcard data and reads it back. The fields assume, proved and
 * circ_map each go out as a length followed by their items, and each circ_map entry goes out as
 * its key, a length and its alternatives. decode_prover reads in exactly that order, so the two
 * functions must change together. dump_prover checks every stored gate before writing anything.
 */
#include "identity/eccprove/prover_file.hpp"

#include <utility>
#include <vector>

#include "circ/gate.hpp"
#include "utils/interrupt.hpp"

namespace tarnwick {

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
    // Stored identities come back as plain circuits, wrapped without running the identity check
    // again.
    for (uint64_t i = 0; i < n; ++i) p.assume.push_back(IdentityCirc::without_check(Circ::decode(r)));
    n = r.len();
    for (uint64_t i = 0; i < n; ++i) p.proved.insert(IdentityCirc::without_check(Circ::decode(r)));
    n = r.len();
    for (uint64_t i = 0; i < n; ++i) {
        Circ key = Circ::decode(r);
        uint64_t k = r.len();
        std::vector<Circ> alternatives;
        alternatives.reserve(postcard::reserve_hint<Circ>(k));
        for (uint64_t j = 0; j < k; ++j) alternatives.push_back(Circ::decode(r));
        // A key read twice keeps the list read last, because insert_or_assign overwrites the
        // earlier entry.
        p.circ_map.insert_or_assign(std::move(key), std::move(alternatives));
    }
    return p;
}

void dump_prover(const std::string &path, const IdentityProver &p) {
    // Files name gates by text; one that reads back as another gate would change the meaning silently.
    auto check_gates = [&] {
        StoredGates gates;
        auto add = [&](const Circ &c) {
            // Counts work for each circuit as its instruction count plus one, so empty circuits
            // are counted too.
            spend_work(c.instrs().size() + 1);
            for (Instr32 i : c.instrs()) gates.add(i.gate());
        };
        for (const IdentityCirc &id : p.assume) add(id.circ());
        for (const IdentityCirc &id : p.proved) add(id.circ());
        for (const auto &[key, alternatives] : p.circ_map) {
            add(key);
            for (const Circ &c : alternatives) add(c);
        }
        gates.check();
    };
    // The gate check is write_postcard_file's first step, so a refused gate leaves whatever is at
    // path untouched.
    write_postcard_file(path, check_gates, [&](PostcardWriter &w) { encode_prover(w, p); });
}

IdentityProver load_prover(const std::string &path) {
    return read_postcard_file(path, [](PostcardFileReader &r) { return decode_prover(r); });
}

}  // namespace tarnwick
