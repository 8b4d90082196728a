#pragma once
// Building a prover from equivalence classes: the rule table from every class, then one identity per
// further member, added shortest first so that what follows from earlier ones is only marked proved.

#include "identity/eccprove/prover.hpp"
#include "search/eccs.hpp"

namespace tarnwick {

/// Additional size and count limit of every identity a build adds.
inline constexpr uint64_t BUILD_ADDITIONAL_SIZE = 3;
inline constexpr uint64_t BUILD_COUNT_LIMIT = 50000000;

/// A new prover from `eccs`. Writes "Building identity prover from {} ECCs", a progress bar over the
/// classes, "Proving Identities" and a progress bar over the identities to `fd` (bars only when it
/// is a terminal). Fails when a member is not equivalent to its class's first member, when a member
/// breaks the circuit invariant, and for a class without members.
IdentityProver build_prover(ECCs eccs, int fd = 2);

}  // namespace tarnwick
