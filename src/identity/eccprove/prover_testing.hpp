#pragma once
// For tests and benchmarks: the rules and identities of generated classes, filed the way a prover
// is built from them, without console output.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "identity/eccprove/prover.hpp"
#include "search/double_perm_search.hpp"
#include "search/simplify.hpp"

namespace tarnwick::testing {

struct ProverWorkload {
    /// Only `circ_map` filled.
    IdentityProver rules_only;
    /// One identity per further class member, sorted, without repeats.
    std::vector<IdentityCirc> identities;
};

/// The classes of `gates` on `nqubits` qubits up to `max_size` instructions, from a seeded evaluator;
/// the search's progress lines go to /dev/null.
inline ProverWorkload prover_workload(std::vector<Gate16> gates, unsigned nqubits, size_t max_size) {
    ChaCha12 rng(std::array<uint8_t, 32>{7});
    const Evaluator ev = Evaluator::from_random(rng, nqubits);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    ECCs eccs = simplify(RawECCs::generate(ev, std::move(gates), max_size).first);
    dup2(saved, 1);
    close(null);
    close(saved);

    ProverWorkload w;
    for (ECC &raw : eccs.eccs) {
        ECC ecc = std::move(raw).simplify_permute();
        for (const ECCMember &c : ecc.members) {
            auto [rep, perm] = Circ::new_no_perm(c.instrs).representative_with_perm();
            std::vector<Circ> others;
            for (const ECCMember &o : ecc.members)
                if (o.instrs != c.instrs) others.push_back(Circ::create(o.instrs, c.perm.inv() * o.perm).permut(perm));
            w.rules_only.circ_map[rep] = std::move(others);
        }
        const ECCMember &first = ecc.members.front();
        Circ initial = Circ::create(first.instrs, first.perm).inverse();
        for (size_t j = 1; j < ecc.members.size(); ++j) {
            const ECCMember &o = ecc.members[j];
            w.identities.push_back((initial + Circ::create(o.instrs, o.perm)).rotate_representative(rng));
        }
    }
    std::sort(w.identities.begin(), w.identities.end());
    w.identities.erase(std::unique(w.identities.begin(), w.identities.end()), w.identities.end());
    return w;
}

}  // namespace tarnwick::testing
