/*
 * Applies single gates to a state vector of split real and imaginary arrays, in place. apply_gate
 * first looks up a hand-written kernel in the GateFuncs table, which is built once on first use.
 * Any other gate has its registry matrix multiplied through multiply, which dispatches on the
 * argument count to multiply_fixed<1..3>. The one-qubit kernels walk amplitude pairs through
 * for_each_pair or for_each_upper, while cx and swap only exchange amplitudes through
 * exchange_two_qubit. Each path checks its arguments before its first write, and
 * apply_long_gate_run reports batches of gates to spend_work.
 */
#include "state/gates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "state/indices.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

namespace {

constexpr double C = FRAC_1_SQRT_2;

// Panics before any write, and the message uses "argument" only when exactly one is wanted: cx
// given one qubit reports "takes 2 qubit arguments, got 1".
void check_arity(const char *gate, std::span<const uint8_t> qargs, size_t want) {
    if (qargs.size() != want) {
        panic(fmt::format("Gate kernel for {} takes {} qubit argument{}, got {}", gate, want, want == 1 ? "" : "s",
                          qargs.size()));
    }
}

// Calls f(re, im, i0, i1) for every pair (base, base with bit q set), bases in increasing order.
template <class F>
inline void for_each_pair(StateVec &s, const char *gate, std::span<const uint8_t> qargs, F f) {
    check_arity(gate, qargs, 1);
    // Both checks run before the pointers are taken, so a bad argument leaves the state untouched.
    check_qargs(qargs, qubits_of_len(s.len()));
    Qreal *re = s.re.data();
    Qreal *im = s.im.data();
    // The two members of a pair differ only in bit q, so they are step = 2^q apart, and each block
    // of 2*step indices holds step pairs. Example q = 1, len = 8: step is 2, giving pairs (0,2),
    // (1,3), (4,6), (5,7).
    const size_t len = s.len(), step = size_t{1} << qargs[0];
    for (size_t hi = 0; hi < len; hi += 2 * step) {
        for (size_t i0 = hi; i0 < hi + step; ++i0) f(re, im, i0, i0 + step);
    }
}

// Only the amplitude with the argument bit set changes: f(re, im) returns its new parts.
template <class F>
inline void for_each_upper(StateVec &s, const char *gate, std::span<const uint8_t> qargs, F f) {
    // The lower index is ignored because phase-only gates leave the amplitude with the bit clear
    // as it is.
    for_each_pair(s, gate, qargs, [f](Qreal *re, Qreal *im, size_t, size_t i1) {
        auto [r, m] = f(re[i1].v, im[i1].v);
        re[i1].v = r;
        im[i1].v = m;
    });
}

// For every base with both argument bits 0, exchanges the amplitudes at base | offsets(a, b).first and
// base | offsets(a, b).second, where a and b are the bits of the two arguments.
template <class Offsets>
inline void exchange_two_qubit(StateVec &s, const char *gate, std::span<const uint8_t> qargs, Offsets offsets) {
    check_arity(gate, qargs, 2);
    check_qargs(qargs, qubits_of_len(s.len()));
    // Zero bits are inserted at the lower position first, so the second insertion at hi lands on
    // its final position in the full index.
    const auto [lo, hi] = std::minmax(qargs[0], qargs[1]);
    // Each group of four amplitudes shares every bit outside the two arguments, so there are len /
    // 4 groups.
    const size_t groups = s.len() >> 2;
    // The masks come from qargs in their given order, not sorted, so cx keeps control and target
    // apart. Example qargs (2, 0) on 3 qubits: control 4 and target 1 exchange base|4 with base|5
    // for bases 0 and 2, that is 4 with 5 and 6 with 7.
    const auto [off0, off1] = offsets(size_t{1} << qargs[0], size_t{1} << qargs[1]);
    Qreal *re = s.re.data();
    Qreal *im = s.im.data();
    for (size_t i = 0; i < groups; ++i) {
        const size_t base = insert_bit(insert_bit(i, lo), hi);
        std::swap(re[base | off0], re[base | off1]);
        std::swap(im[base | off0], im[base | off1]);
    }
}

}  // namespace

void perform_h_gate(StateVec &s, std::span<const uint8_t> qargs) {
    for_each_pair(s, "h", qargs, [](Qreal *re, Qreal *im, size_t i0, size_t i1) {
        // All four parts are read before any write, because the new value at i0 depends on the old
        // value at i1. Each sum is rounded before its product by C.
        const double re0 = re[i0].v, im0 = im[i0].v, re1 = re[i1].v, im1 = im[i1].v;
        re[i0].v = (re0 + re1) * C;
        im[i0].v = (im0 + im1) * C;
        re[i1].v = (re0 - re1) * C;
        im[i1].v = (im0 - im1) * C;
    });
}

void perform_x_gate(StateVec &s, std::span<const uint8_t> qargs) {
    for_each_pair(s, "x", qargs, [](Qreal *re, Qreal *im, size_t i0, size_t i1) {
        // Swaps whole Qreal entries, so values move bit for bit, signed zeros included.
        std::swap(re[i0], re[i1]);
        std::swap(im[i0], im[i1]);
    });
}

void perform_z_gate(StateVec &s, std::span<const uint8_t> qargs) {
    // Negation flips the signs of zeros too: an upper amplitude (0, 0) becomes (-0, -0).
    for_each_upper(s, "z", qargs, [](double re, double im) { return std::pair{-re, -im}; });
}

void perform_s_gate(StateVec &s, std::span<const uint8_t> qargs) {
    // Multiplies by i, so (re, im) becomes (-im, re). The products by 0.0 decide the signs of zero
    // results: (-1, 0) gives (-0, -1) and (-0, -0) gives (0, -0).
    for_each_upper(s, "s", qargs, [](double re, double im) { return std::pair{re * 0.0 - im, re + im * 0.0}; });
}

void perform_sdg_gate(StateVec &s, std::span<const uint8_t> qargs) {
    // Multiplies by -i, so (re, im) becomes (im, -re). The products by -0.0 set the signs of
    // zeros: (0, 0) becomes (0, -0).
    for_each_upper(s, "sdg", qargs, [](double re, double im) { return std::pair{im + re * -0.0, im * -0.0 - re}; });
}

void perform_t_gate(StateVec &s, std::span<const uint8_t> qargs) {
    // Multiplies by C(1 + i), the phase e^(i*pi/4).
    for_each_upper(s, "t", qargs, [](double re, double im) { return std::pair{re * C - im * C, re * C + im * C}; });
}

void perform_tdg_gate(StateVec &s, std::span<const uint8_t> qargs) {
    // Multiplies by C(1 - i), the conjugate of the t phase.
    for_each_upper(s, "tdg", qargs, [](double re, double im) { return std::pair{re * C + im * C, im * C - re * C}; });
}

void perform_cx_gate(StateVec &s, std::span<const uint8_t> qargs) {
    exchange_two_qubit(s, "cx", qargs, [](size_t control, size_t target) {
        // Only groups with the control bit set move: the amplitude with the target clear is
        // exchanged with the one with the target set.
        return std::pair{control, control | target};
    });
}

void perform_swap_gate(StateVec &s, std::span<const uint8_t> qargs) {
    // Exchanges base|b (a clear, b set) with base|a (a set, b clear); the result is the same for
    // either argument order.
    exchange_two_qubit(s, "swap", qargs, [](size_t a, size_t b) { return std::pair{b, a}; });
}

GateFuncs::GateFuncs() {
    const std::pair<Gate16, GateKernel> entries[] = {
        {gates::H, perform_h_gate},     {gates::X, perform_x_gate},       {gates::Z, perform_z_gate},
        {gates::T, perform_t_gate},     {gates::TDG, perform_tdg_gate},   {gates::S, perform_s_gate},
        {gates::SDG, perform_sdg_gate}, {gates::SWAP, perform_swap_gate}, {gates::CX, perform_cx_gate}};
    // Gates missing from this list keep the nullptr of the value-initialized table, which sends
    // them to the matrix path.
    for (auto [gate, kernel] : entries) {
        // The index is asserted before the store, since an index past BUILTIN_GATE_COUNT would
        // land outside table_.
        TW_ASSERT(gate.idx < BUILTIN_GATE_COUNT);
        table_[gate.idx] = kernel;
    }
}

const GateFuncs &GateFuncs::get() {
    // A function-local static is built on the first call, and C++ runs its initialization once
    // even when callers are concurrent.
    static const GateFuncs funcs;
    return funcs;
}

void apply_gate(StateVec &s, Gate16 gate, std::span<const uint8_t> qargs) {
    // A null result means this index has no kernel; find also returns null for any index beyond
    // the table.
    if (GateKernel kernel = GateFuncs::get().find(gate)) {
        kernel(s, qargs);
        return;
    }
    // multiply runs inside the callback and uses the registry matrix by reference.
    gate.matrix([&](const GateMatrix &m) { multiply(s, qargs, m); });
}

void apply_long_gate_run(StateVec &s, std::span<const Instr32> instrs) {
    // Gates counted together, up to a sixteenth of a poll's worth of amplitudes (one gate of a large state).
    const size_t per_count = std::clamp<size_t>(WORK_PER_POLL / 16 / std::max<size_t>(1, s.len()), 1, SHORT_GATE_RUN);
    for (size_t k = 0; k < instrs.size(); k += per_count) {
        // The last batch may be shorter than per_count, and its work is counted by its actual
        // size.
        const size_t end = std::min(instrs.size(), k + per_count);
        for (size_t i = k; i < end; ++i) apply_gate(s, instrs[i]);
        // Work is reported after each batch as gates times amplitudes: 10 gates on 32 amplitudes
        // spend 320.
        spend_work((end - k) * s.len());
    }
}

namespace {

template <unsigned K>
void multiply_fixed(StateVec &s, std::span<const uint8_t> qargs, const GateMatrix &matrix) {
    // D = 2^K amplitudes are mixed per group: 2, 4 or 8.
    constexpr size_t D = size_t{1} << K;
    // Building the groups checks the count, range and distinctness of qargs before any amplitude
    // is written.
    QubitMatrixIndices<K> groups(qubits_of_len(s.len()), qargs);
    // The matrix is split into real and imaginary arrays once, outside the loop over all groups.
    double mre[D][D], mim[D][D];
    for (size_t r = 0; r < D; ++r) {
        for (size_t c = 0; c < D; ++c) {
            mre[r][c] = matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)).real();
            mim[r][c] = matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)).imag();
        }
    }
    Qreal *re = s.re.data();
    Qreal *im = s.im.data();
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto g = groups[i];
        // Results collect in wr and wi and are written back only after every row is done, because
        // each row reads all of the group's old amplitudes.
        double vr[D], vi[D], wr[D], wi[D];
        for (size_t j = 0; j < D; ++j) {
            vr[j] = re[g[j]].v;
            vi[j] = im[g[j]].v;
        }
        for (size_t r = 0; r < D; ++r) {
            // The first product starts the sum (not 0.0 + product, which would turn -0.0 into 0.0).
            double sr = mre[r][0] * vr[0] - mim[r][0] * vi[0];
            // Complex product (mre + i*mim)(vr + i*vi): the real part is mre*vr - mim*vi and the
            // imaginary part is mim*vr + mre*vi.
            double si = mim[r][0] * vr[0] + mre[r][0] * vi[0];
            for (size_t c = 1; c < D; ++c) {
                sr += mre[r][c] * vr[c] - mim[r][c] * vi[c];
                si += mim[r][c] * vr[c] + mre[r][c] * vi[c];
            }
            wr[r] = sr;
            wi[r] = si;
        }
        for (size_t j = 0; j < D; ++j) {
            re[g[j]].v = wr[j];
            im[g[j]].v = wi[j];
        }
    }
}

}  // namespace

namespace {

void check_shape(const GateMatrix &m, Eigen::Index n, const char *message) {
    // Panics with the caller's message unless m is exactly n by n.
    if (m.rows() != n || m.cols() != n) panic(message);
}

}  // namespace

void multiply(StateVec &s, std::span<const uint8_t> qargs, const GateMatrix &matrix) {
    // The shape is checked before multiply_fixed, so a wrong-size matrix fails before any write: a
    // 4x4 matrix given one qubit fails the 2x2 check.
    switch (qargs.size()) {
        case 1:
            check_shape(matrix, 2, "assertion failed: matrix.nrows() == 2 && matrix.ncols() == 2");
            return multiply_fixed<1>(s, qargs, matrix);
        case 2:
            check_shape(matrix, 4, "assertion failed: matrix.nrows() == 4 && matrix.ncols() == 4");
            return multiply_fixed<2>(s, qargs, matrix);
        case 3:
            check_shape(matrix, 8, "assertion failed: matrix.nrows() == 8 && matrix.ncols() == 8");
            return multiply_fixed<3>(s, qargs, matrix);
        // Zero arguments, or more than three, are rejected here.
        default:
            panic(fmt::format("Unsupported number of qubits: {}", qargs.size()));
    }
}

}  // namespace tarnwick
