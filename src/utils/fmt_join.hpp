#pragma once
// One-shot text joiner: writing consumes the sequence, so a second write finds it exhausted and
// writes only the empty-case text.

#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick {

template <class It, class Sentinel = It>
struct FmtJoin {
    mutable It iter;
    Sentinel last;
    std::string_view sep;
    std::string_view start = {};
    std::string_view end = {};
    std::string_view orelse = {};
};

/// Joins the elements of `range` with `sep`; nothing around them, nothing for an empty range.
template <class Range>
auto fjoin(const Range &range, std::string_view sep) {
    using std::begin, std::end;
    return FmtJoin<decltype(begin(range)), decltype(end(range))>{begin(range), end(range), sep};
}

/// As `fjoin`, with `start` before and `finish` after the elements when there is at least one.
template <class Range>
auto fjoin_opt_braces(const Range &range, std::string_view sep, std::string_view start, std::string_view finish) {
    using std::begin, std::end;
    return FmtJoin<decltype(begin(range)), decltype(end(range))>{begin(range), end(range), sep, start, finish};
}

}  // namespace tarnwick

template <class It, class Sentinel>
struct fmt::formatter<tarnwick::FmtJoin<It, Sentinel>> {
    constexpr auto parse(format_parse_context &ctx) { return ctx.begin(); }
    auto format(const tarnwick::FmtJoin<It, Sentinel> &j, format_context &ctx) const {
        auto out = ctx.out();
        if (j.iter == j.last) return fmt::format_to(out, "{}", j.orelse);
        out = fmt::format_to(out, "{}{}", j.start, *j.iter);
        for (++j.iter; j.iter != j.last; ++j.iter) out = fmt::format_to(out, "{}{}", j.sep, *j.iter);
        return fmt::format_to(out, "{}", j.end);
    }
};
