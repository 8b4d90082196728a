#pragma once
// For tests and benchmarks: states with given or pseudo-random amplitudes, reproducible by seed.

#include <bit>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "state/state_vec.hpp"

namespace tarnwick {

using Amp = std::pair<double, double>;

inline StateVec make_state(const std::vector<Amp> &amps) {
    StateVec s{QrealArray(amps.size()), QrealArray(amps.size())};
    for (size_t i = 0; i < amps.size(); ++i) {
        s.re[i] = amps[i].first;
        s.im[i] = amps[i].second;
    }
    return s;
}

/// Amplitudes of both signs and unequal magnitudes, so that a misplaced index or sign shows.
inline StateVec random_state(unsigned n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Amp> amps(size_t{1} << n);
    for (auto &a : amps) a = {u(rng), u(rng)};
    return make_state(amps);
}

/// Amplitudes equal to the last bit, not only after rounding.
inline bool same_bits(const StateVec &a, const StateVec &b) {
    if (a.len() != b.len()) return false;
    for (size_t i = 0; i < a.len(); ++i) {
        if (std::bit_cast<uint64_t>(a.re[i].v) != std::bit_cast<uint64_t>(b.re[i].v)) return false;
        if (std::bit_cast<uint64_t>(a.im[i].v) != std::bit_cast<uint64_t>(b.im[i].v)) return false;
    }
    return true;
}

}  // namespace tarnwick
