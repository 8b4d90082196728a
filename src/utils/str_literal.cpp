#include "utils/str_literal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace tarnwick {

namespace {

struct Range {
    char32_t lo, hi;
};

// Inclusive [lo, hi] ranges ordered by position; the lower_bound in is_printable needs this order.
constexpr Range UNPRINTABLE[] = {
#include "utils/unprintable_table.inc"
};

static_assert(std::is_sorted(std::begin(UNPRINTABLE), std::end(UNPRINTABLE),
                             [](Range a, Range b) { return a.hi < b.lo; }));

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not a
// well-formed sequence (overlong forms, surrogates and values above U+10FFFF included).
size_t decode_utf8(std::string_view s, size_t i, char32_t &cp) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    // Bounds-checked, so a sequence cut off by the end of the string fails and returns 0.
    auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    uint8_t b0 = b(0);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // C0 and C1 are left out because they could only start overlong two-byte forms; for example,
    // "\xc0\xaf" gives two U+FFFD.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        cp = (char32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        // Rejects overlong three-byte forms and surrogates; for example, ED A0 80 decodes to
        // U+D800 and fails, so each of its bytes becomes U+FFFD.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = (char32_t(b0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        // An F4 lead can still exceed U+10FFFF; for example, F4 90 80 80 decodes to 0x110000.
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

const char *short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\0':
            return "\\0";
        default:
            return nullptr;
    }
}

}  // namespace

bool is_printable(char32_t cp) {
    // The ASCII fast path avoids the search, and the upper bound keeps non-Unicode values out of
    // the table lookup.
    if (cp >= 0x20 && cp < 0x7F) return true;
    if (cp > 0x10FFFF) return false;
    auto it = std::lower_bound(std::begin(UNPRINTABLE), std::end(UNPRINTABLE), cp,
                               [](Range r, char32_t c) { return r.hi < c; });
    // it is the first range whose hi is not below cp; cp is unprintable only when it also reaches
    // that range's lo.
    return it == std::end(UNPRINTABLE) || cp < it->lo;
}

void append_str_literal(std::string &out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Checked before the printable-ASCII case so that the quote and the backslash, both in
        // 0x20..0x7E, still get escaped.
        if (const char *e = short_escape(c)) {
            out += e;
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) {
            // Advancing one byte gives one replacement per bad byte and lets the next byte be
            // tried as a new sequence start.
            out += "\xEF\xBF\xBD";
            ++i;
        } else if (is_printable(cp)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
            i += n;
        }
    }
    out.push_back('"');
}

std::string str_literal(std::string_view s) {
    std::string out;
    append_str_literal(out, s);
    return out;
}

}  // namespace tarnwick
