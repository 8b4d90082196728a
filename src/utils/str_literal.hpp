#pragma once
// Double-quoted string literals for debugging texts.

#include <string>
#include <string_view>

namespace tarnwick {

/// True unless `cp` is a control, format, surrogate, private-use, unassigned or separator code
/// point (the space U+0020 excepted); out-of-range values are unprintable.
bool is_printable(char32_t cp);

/// Appends `s` to `out` as a double-quoted literal: `"` and `\` get a backslash; line feed, carriage
/// return, tab and NUL become \n, \r, \t, \0; other unprintable characters \u{hex} (lowercase, no
/// padding). `s` is read as UTF-8; a byte that starts no valid sequence is written as U+FFFD.
void append_str_literal(std::string &out, std::string_view s);

/// `append_str_literal` into a new string.
std::string str_literal(std::string_view s);

}  // namespace tarnwick
