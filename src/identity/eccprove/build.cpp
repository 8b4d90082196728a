/*
 * Turns equivalence classes into a prover in two passes. In the first, each class is simplified
 * and permuted, adds its rewrite rules, and yields one identity per member after the first, made
 * by joining the inverse of the first member with that member. In the second, the identities are
 * sorted, deduplicated and added to the prover in order with the fixed build limits. Both passes
 * write progress to fd and check for interrupts.
 */
#include "identity/eccprove/build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "utils/chacha.hpp"
#include "utils/interrupt.hpp"
#include "utils/interruptible_io.hpp"
#include "utils/panic.hpp"
#include "utils/progress.hpp"

namespace tarnwick {

namespace {

// Rules of one class: every member's canonical form -> the members with another instruction list, in
// that form's frame. A later key replaces an earlier one, lists are never merged.
void record_rules(const ECC &ecc, RuleMap &circ_map) {
    for (const ECCMember &c : ecc.members) {
        // c_rep is the member's instructions, without its permutation, in canonical form; perm
        // moves circuits into that form's frame.
        auto [c_rep, perm] = Circ::new_no_perm(c.instrs).representative_with_perm();
        // back * o.perm expresses each other member's permutation relative to this member's,
        // before it is moved into c_rep's frame.
        Permut32 back = c.perm.inverse();
        std::vector<Circ> circs;
        // Every member against every other: a large class costs the square of its size.
        for (const ECCMember &o : ecc.members) {
            spend_work(o.instrs.size() + 1);
            // Skips the member itself and any member with the same instructions.
            if (o.instrs == c.instrs) continue;
            circs.push_back(Circ::create(o.instrs, back * o.perm).permut(perm));
        }
        circ_map.insert_or_assign(std::move(c_rep), std::move(circs));
    }
}

}  // namespace

IdentityProver build_prover(ECCs eccs, int fd) {
    write_fd(fd, fmt::format("Building identity prover from {} ECCs\n", eccs.eccs.size()), Polling::interrupts);
    IdentityProver prover;
    std::vector<IdentityCirc> identities;
    ChaCha12 rng = ChaCha12::from_os();
    {
        ProgressBar bar(eccs.eccs.size(), fd, nullptr);
        for (ECC &raw : eccs.eccs) {
            poll_interrupt();
            bar.inc();
            ECC ecc = std::move(raw).simplify_permute();
            record_rules(ecc, prover.circ_map);
            const ECCMember &first = ecc.members.front();
            // Appending another member to this inverse gives an identity when the two members are
            // equivalent.
            Circ initial = Circ::create(first.instrs, first.perm).inverse();
            for (size_t j = 1; j < ecc.members.size(); ++j) {
                const ECCMember &m = ecc.members[j];
                spend_work(first.instrs.size() + m.instrs.size() + 1);
                identities.push_back((initial + Circ::create(m.instrs, m.perm)).rotate_representative(rng));
            }
        }
        bar.finish();
    }
    sort_polling(identities.begin(), identities.end(), std::less<>(), SortOrder::stable);
    // std::unique drops only adjacent equal identities, which the sort makes neighbours, so an
    // identity made by several classes is added once.
    identities.erase(std::unique(identities.begin(), identities.end()), identities.end());

    write_fd(fd, "Proving Identities\n", Polling::interrupts);
    ProgressBar bar(identities.size(), fd, nullptr);
    for (IdentityCirc &id : identities) {
        check_interrupt();
        bar.inc();
        prover.add_identity(std::move(id), BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT);
    }
    bar.finish();
    return prover;
}

}  // namespace tarnwick
