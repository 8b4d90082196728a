#include "utils/str_literal.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(str_literal, escapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"q", R"("q")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"it's", R"("it's")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        {" ~", R"(" ~")"},
        // Printable non-ASCII stays as it is.
        {"\u00e9\u91cf\U0001F600", "\"\u00e9\u91cf\U0001F600\""},
        // C1 control, no-break space, soft hyphen, zero-width space, line and paragraph separators,
        // BOM, private use, an unassigned code point, the last code point.
        {"\u0085\u00a0\u00ad\u200b\u2028\u2029\ufeff\ue000\U000E0080\U0010FFFF",
         R"("\u{85}\u{a0}\u{ad}\u{200b}\u{2028}\u{2029}\u{feff}\u{e000}\u{e0080}\u{10ffff}")"},
        // Combining marks are printable.
        {"e\u0301", "\"e\u0301\""},
        // Bytes that are no UTF-8 (not reachable from Python) come out as U+FFFD, one per byte.
        {"\xff\xc3", "\"\ufffd\ufffd\""},
        {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},
        {"\xc0\xaf", "\"\ufffd\ufffd\""},
    };
    for (const auto &c : cases) EXPECT_EQ(str_literal(c.in), c.out) << c.in;
}

TEST(str_literal, printable_table_edges) {
    struct Case {
        char32_t cp;
        bool printable;
    } cases[] = {{0x1F, false},   {0x20, true},   {0x7E, true},    {0x7F, false},     {0xA0, false},
                 {0xA1, true},    {0xAD, false},  {0x377, true},   {0x378, false},    {0xD7FB, true},
                 {0xD800, false}, {0xFFFD, true}, {0xFFFE, false}, {0x10FFFF, false}, {0x110000, false}};
    for (auto c : cases) EXPECT_EQ(is_printable(c.cp), c.printable) << std::hex << uint32_t(c.cp);
}

}  // namespace
}  // namespace tarnwick
