/*
 * Builds the built-in gate table in a fixed index order and gives named handles that are resolved
 * lazily by display text. The order of the push_back calls sets each built-in index, and the rest
 * of the program and its tests rely on those indices. A LazyGate looks up its text through
 * Gate16::from_name on first use and keeps the index in an atomic, so later calls skip the
 * registry.
 */
#include "circ/gate/gates.hpp"

#include "utils/panic.hpp"

namespace tarnwick {

namespace {

using C = std::complex<double>;

// The list must hold at least n*n entries, read row by row, and any extra entries are ignored.
GateMatrix by_rows(int n, std::initializer_list<C> entries) {
    GateMatrix m(n, n);
    auto it = entries.begin();
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) m(r, c) = *it++;
    }
    return m;
}

GateMatrix diag2(C d) { return by_rows(2, {1, 0, 0, d}); }
GateMatrix diag4(C d) { return by_rows(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, d}); }

GateData entry(const char *name, std::vector<std::string> params, GateMatrix m) {
    return GateData{name, std::move(params), std::move(m), std::nullopt};
}

}  // namespace

std::vector<GateData> builtin_gate_entries() {
    // c and cp differ only in the last bit. The built-in test checks that they equal cos(pi/4) and
    // sin(pi/4) exactly.
    const double c = 0.7071067811865476, cp = 0.7071067811865475;
    const C i(0.0, 1.0), mi(0.0, -1.0);  // negating i would give a -0.0 real part
    std::vector<GateData> v;
    v.reserve(64);
    v.push_back(entry("i", {}, by_rows(2, {1, 0, 0, 1})));
    v.push_back(entry("h", {}, by_rows(2, {c, c, c, -c})));
    v.push_back(entry("x", {}, by_rows(2, {0, 1, 1, 0})));
    v.push_back(entry("z", {}, by_rows(2, {1, 0, 0, -1})));
    v.push_back(entry("y", {}, by_rows(2, {0, mi, i, 0})));
    v.push_back(entry("s", {}, diag2(i)));
    v.push_back(entry("sdg", {}, diag2(mi)));
    v.push_back(entry("t", {}, diag2(C(c, cp))));
    v.push_back(entry("tdg", {}, diag2(C(c, -cp))));
    v.push_back(entry("cx", {}, by_rows(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0})));
    v.push_back(entry("cz", {}, diag4(-1)));
    v.push_back(entry("cy", {}, by_rows(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, mi, 0, 0, i, 0})));
    v.push_back(entry("cs", {}, diag4(i)));
    v.push_back(entry("csdg", {}, diag4(mi)));
    v.push_back(entry("swap", {}, by_rows(4, {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1})));
    v.push_back(entry("t1/2", {}, diag2(C(0.9238795325112867, 0.3826834323650898))));
    v.push_back(entry("tdg1/2", {}, diag2(C(0.9238795325112867, -0.3826834323650898))));
    // All six rz entries share one name, so only the parameter text tells "rz(pi/3)" at index 17
    // apart from "rz(-pi/3)" at index 18.
    v.push_back(entry("rz", {"pi/3"}, diag2(C(0.5000000000000001, 0.8660254037844386))));
    v.push_back(entry("rz", {"-pi/3"}, diag2(C(0.5000000000000001, -0.8660254037844386))));
    v.push_back(entry("rz", {"pi/5"}, diag2(C(0.8090169943749475, 0.5877852522924731))));
    v.push_back(entry("rz", {"-pi/5"}, diag2(C(0.8090169943749475, -0.5877852522924731))));
    v.push_back(entry("rz", {"pi/16"}, diag2(C(0.9807852804032304, 0.19509032201612825))));
    v.push_back(entry("rz", {"-pi/16"}, diag2(C(0.9807852804032304, -0.19509032201612825))));
    return v;
}

namespace gates {

Gate16 LazyGate::get() const {
    // NONE lies outside the 16-bit range, so it cannot be mistaken for any index from 0 to 65535.
    // The acquire load pairs with the release store below.
    uint32_t v = cached_.load(std::memory_order_acquire);
    if (v != NONE) return Gate16{static_cast<uint16_t>(v)};
    auto g = Gate16::from_name(text_);
    // This fails only when the display text matches no entry in the registry.
    if (!g) panic(fmt::format("Built-in gate {} is missing from the registry", text_));
    cached_.store(g->idx, std::memory_order_release);
    return *g;
}

}  // namespace gates
}  // namespace tarnwick
