#pragma once
// The prover file: `assume`, `proved` and `circ_map` in the postcard encoding, no header. Maps are
// written in their iteration order, so two files of one prover may differ in entry order.

#include <string>

#include "identity/eccprove/prover.hpp"
#include "utils/postcard.hpp"
#include "utils/postcard_file.hpp"

namespace tarnwick {

void encode_prover(PostcardWriter &w, const IdentityProver &p);
/// Reads the three fields; a repeated `proved` circuit is kept once, a repeated `circ_map` key keeps
/// its last list. Raises PostcardError on malformed data and on circuits that break the circuit
/// invariant; an unknown gate text is an internal failure.
IdentityProver decode_prover(PostcardFileReader &r);

/// Writes the prover to `path` through a FileReplacement. Raises FileError, before touching the file for
/// a gate whose display text would read back as another gate.
void dump_prover(const std::string &path, const IdentityProver &p);
/// Reads a prover from `path`. Raises FileError; an unknown gate text is an internal failure.
IdentityProver load_prover(const std::string &path);

}  // namespace tarnwick
