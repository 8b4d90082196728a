/*
 * Checks qubit arguments and builds the index groups that a K-qubit gate mixes, for K from 1 to 3;
 * the constructor rejects bad arguments before any group exists.
 */
#include "state/indices.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/panic.hpp"

namespace tarnwick {

void check_qargs(std::span<const uint8_t> qargs, unsigned nqubits) {
    // Each qubit is range-checked before it is compared with the earlier ones, so the first bad
    // position decides the message.
    for (size_t t = 0; t < qargs.size(); ++t) {
        if (qargs[t] >= nqubits) {
            panic(fmt::format("Qubit argument {} is out of range for a state of {} qubits", qargs[t], nqubits));
        }
        for (size_t u = 0; u < t; ++u) {
            if (qargs[u] == qargs[t]) panic(fmt::format("Qubit arguments must be distinct, got {} twice", qargs[t]));
        }
    }
}

template <unsigned K>
QubitMatrixIndices<K>::QubitMatrixIndices(unsigned nqubits, std::span<const uint8_t> qargs) {
    if (qargs.size() != K) panic(fmt::format("Expected {} qubit arguments, got {}", K, qargs.size()));
    check_qargs(qargs, nqubits);
    // The sorted copy feeds insert_bit, which must insert from the lowest position upward; the
    // offsets use qargs unsorted so that the first argument stays the high matrix bit.
    std::copy(qargs.begin(), qargs.end(), sorted_.begin());
    std::sort(sorted_.begin(), sorted_.end());
    for (size_t j = 0; j < GROUP; ++j) {
        size_t off = 0;
        for (unsigned t = 0; t < K; ++t) {
            // Example qargs (2, 0): j = 1 sets qubit 0 (offset 1), j = 2 sets qubit 2 (offset 4),
            // and j = 3 sets both (offset 5).
            if ((j >> (K - 1 - t)) & 1) off |= size_t{1} << qargs[t];
        }
        offsets_[j] = off;
    }
    // check_qargs has ensured K distinct qubits below nqubits, so nqubits - K cannot underflow.
    count_ = size_t{1} << (nqubits - K);
}

// These instantiations back the extern template declarations of the header.
template class QubitMatrixIndices<1>;
template class QubitMatrixIndices<2>;
template class QubitMatrixIndices<3>;

QubitMatrixIndices<1> qubit_matrix_indices1(unsigned nqubits, uint8_t q) {
    const uint8_t a[] = {q};
    return QubitMatrixIndices<1>(nqubits, a);
}

QubitMatrixIndices<2> qubit_matrix_indices2(unsigned nqubits, uint8_t q0, uint8_t q1) {
    const uint8_t a[] = {q0, q1};
    return QubitMatrixIndices<2>(nqubits, a);
}

QubitMatrixIndices<3> qubit_matrix_indices3(unsigned nqubits, uint8_t q0, uint8_t q1, uint8_t q2) {
    const uint8_t a[] = {q0, q1, q2};
    return QubitMatrixIndices<3>(nqubits, a);
}

}  // namespace tarnwick
