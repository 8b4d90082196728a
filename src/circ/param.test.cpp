/*
 * Tests the parameter-expression evaluator with gtest. The cases cover values of valid texts, the
 * kind and payload of failing evaluations, exact parse-error messages with their location, and the
 * nesting limit at and one past MAX_EXPR_NESTING. They also cover very deep input, caculate on its
 * own, and params_f on gates. Most results are compared through show(), which renders either a
 * value or an error as text.
 */
#include "circ/param.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "circ/gate/gates.hpp"

namespace tarnwick {
namespace {

using Kind = NumericError::Kind;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Rendering results as text lets one EXPECT_EQ compare errors, values and NaNs alike. The error
// kind is printed as its number.
std::string show(const NumericResult &r) {
    if (auto *v = std::get_if<double>(&r)) return fmt::format("{}", *v);
    const auto &e = std::get<NumericError>(r);
    return fmt::format("error {} '{}'", static_cast<int>(e.kind), e.payload);
}

TEST(param, evaluates_with_pi) {
    struct Case {
        std::string text;
        double value;
    } cases[] = {
        {"2^3^2", 64.0},
        {"-2^2", 4.0},
        {"2^-1", 0.5},
        {"8-2-1", 5.0},
        {"8/2/2", 2.0},
        {"2pi", 2.0},
        {"2*pi", 6.283185307179586},
        {"pi/3", 1.0471975511965976},
        {"-pi/3", -1.0471975511965976},
        {"(1+2)*3", 9.0},
        {"-(2)", -2.0},
        {"((1))", 1.0},
        {"(-2)^2", 4.0},
        {"sin(pi)", 1.2246467991473532e-16},
        {"sqrt(2)", 1.4142135623730951},
        {"2^0.5", 1.4142135623730951},
        {"sqrt(-1)", NaN},
        {"ln(0)", -INF},
        {"0^-1", INF},
        {"05", 0.0},
        {"007", 0.0},
        {"1.5e3", 1.5},
        {"2.", 2.0},
        {"1.5.5", 1.5},
        {" 1 + 2 ", 3.0},
        {"sqrt ( 4 )", 2.0},
        {"- 2", -2.0},
        {"1\n+2", 3.0},
        {"1+", 1.0},
        {"1 2", 1.0},
        {"1 .5", 1.0},  // atomic: a digit, a blank and ".5" are no real
        {"2-+2", 2.0},
        {"\t\r\n3", 3.0},
        {"cos(0)+tan(0)+exp(0)+ln(1)", 2.0},
        {"2 ^ 3 * 2 + 1 - 4 / 2", 15.0},
        {"--2", 2.0},
        {"1/inf", 0.0},  // a variable named in the table below
        {"1" + std::string(400, '0'), INF},  // beyond the double range
        {"0." + std::string(400, '0') + "1", 0.0},
        {"1" + std::string(30, '0'), 1e30},
    };
    // inf exists only in this table, so "1/inf" checks the lookup of a variable other than pi.
    Vars vars{{"pi", 3.141592653589793}, {"inf", INF}};
    for (auto &c : cases) {
        NumericResult r = evaluate(c.text, vars);
        // ASSERT ends the whole test at the first non-number, before std::get could throw.
        ASSERT_TRUE(std::holds_alternative<double>(r)) << c.text << " gave " << show(r);
        double v = std::get<double>(r);
        // NaN never equals anything, itself included, so those cases are checked with isnan.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(v)) << c.text;
        } else {
            EXPECT_EQ(v, c.value) << c.text;
        }
        // The table with only "pi" gives the same for every text that does not use "inf".
        if (c.text.find("inf") == std::string::npos) {
            // Comparing show texts also covers the NaN cases, which print alike.
            EXPECT_EQ(show(evaluate_with_pi(c.text)), show(r)) << c.text;
        }
    }
    // Negating 0.0 gives -0.0, which EXPECT_EQ cannot tell from 0.0, so the sign bit is checked
    // instead.
    EXPECT_TRUE(std::signbit(std::get<double>(evaluate_with_pi("-0"))));
}

TEST(param, evaluation_errors) {
    struct Case {
        const char *text;
        Kind kind;
        const char *payload;
    } cases[] = {
        {"1/0", Kind::DivisionByZero, ""},
        {"0/0", Kind::DivisionByZero, ""},
        {"1/(1-1)", Kind::DivisionByZero, ""},
        {"1/-0", Kind::DivisionByZero, ""},
        {"1/0+x", Kind::DivisionByZero, ""},
        {"x+1/0", Kind::UndefinedVariable, "x"},
        {"x", Kind::UndefinedVariable, "x"},
        {"e", Kind::UndefinedVariable, "e"},
        {"sin", Kind::UndefinedVariable, "sin"},
        {"pI", Kind::UndefinedVariable, "pI"},
        {"sinh(1)", Kind::UndefinedVariable, "sinh"},
        {"sin(1", Kind::UndefinedVariable, "sin"},
        {"2*theta", Kind::UndefinedVariable, "theta"},
        {"a_1B", Kind::UndefinedVariable, "a_1B"},
    };
    for (auto &c : cases) {
        NumericResult r = evaluate_with_pi(c.text);
        // Evaluation runs left to right and stops at the first error, which is why "1/0+x" and
        // "x+1/0" report different kinds.
        EXPECT_EQ(show(r), show(NumericError{c.kind, c.payload})) << c.text;
    }
    // text() gives the kind name only for DivisionByZero and the payload for every other kind.
    EXPECT_EQ((NumericError{Kind::DivisionByZero, {}}.text()), "DivisionByZero");
    EXPECT_EQ((NumericError{Kind::UndefinedVariable, "theta"}.text()), "theta");
}

// Each message is the position, the innermost rules that failed furthest right, then the line and
// a caret. For example, "  \t" fails after its blanks at column 4, and the marker copies the tab.
TEST(param, parse_errors_locate_the_failure) {
    struct Case {
        std::string text;
        const char *message;
    } cases[] = {
        {"", "line 1, column 1: expected real, id, nninteger or unary_op\n\n^"},
        {"  \t", "line 1, column 4: expected real, id, nninteger or unary_op\n  \t\n  \t^"},
        {"(1", "line 1, column 3: expected plus or mul\n(1\n  ^"},
        {"+1", "line 1, column 1: expected real, id, nninteger or unary_op\n+1\n^"},
        {".5", "line 1, column 1: expected real, id, nninteger or unary_op\n.5\n^"},
        {"PI", "line 1, column 1: expected real, id, nninteger or unary_op\nPI\n^"},
        {"\n\n  (", "line 3, column 4: expected real, id, nninteger or unary_op\n  (\n   ^"},
        {"é(", "line 1, column 1: expected real, id, nninteger or unary_op\né(\n^"},
    };
    for (auto &c : cases) {
        NumericResult r = evaluate_with_pi(c.text);
        ASSERT_TRUE(std::holds_alternative<NumericError>(r)) << c.text;
        EXPECT_EQ(std::get<NumericError>(r).kind, Kind::ParseError) << c.text;
        EXPECT_EQ(std::get<NumericError>(r).payload, c.message) << c.text;
    }
}

// Ties the literal 200 in LIMIT_TEXT to the constant, so a change to one shows up here.
static_assert(MAX_EXPR_NESTING == 200, "the texts below name the limit");
const std::string LIMIT_TEXT = "expressions nest at most 200 levels deep (parentheses, function calls and unary minus)";

// The message names the deepest nesting that is accepted, whatever makes the levels.
TEST(param, nesting_limit_is_the_one_the_message_names) {
    auto repeat = [](std::string_view s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char *kind;
        std::function<std::string(size_t)> nest;
        double value;
    } cases[] = {
        {"unary minus", [&](size_t n) { return repeat("-", n) + "1"; }, 1.0},
        {"parentheses", [&](size_t n) { return repeat("(", n) + "1" + repeat(")", n); }, 1.0},
        {"function calls", [&](size_t n) { return repeat("sqrt(", n) + "1" + repeat(")", n); }, 1.0},
        {"all three",
         [&](size_t n) {
             // Builds exactly n levels from one sqrt call, pairs of "(-" worth two levels each,
             // and one extra '-' when n - 1 is odd. For n = 200 that is 1 + 2*99 + 1 levels, and
             // for n = 201 it is 1 + 2*100. At 200 there are 100 minus signs, so the value is
             // sqrt(1) = 1.
             const size_t pairs = (n - 1) / 2;
             return "sqrt(" + repeat("(-", pairs) + repeat("-", (n - 1) % 2) + "1" + repeat(")", pairs) + ")";
         },
         1.0},
        {"in a later term", [&](size_t n) { return "0*1+" + repeat("(", n) + "1" + repeat(")", n); }, 1.0},
    };
    // Each way of nesting must evaluate at the limit and fail with the named message one level
    // past it. The later-term case shows that depth restarts with each term rather than carrying
    // over.
    for (const Case &c : cases) {
        NumericResult at_limit = evaluate_with_pi(c.nest(MAX_EXPR_NESTING));
        EXPECT_EQ(show(at_limit), show(c.value)) << c.kind;
        NumericResult beyond = evaluate_with_pi(c.nest(MAX_EXPR_NESTING + 1));
        ASSERT_TRUE(std::holds_alternative<NumericError>(beyond)) << c.kind;
        EXPECT_EQ(std::get<NumericError>(beyond).kind, Kind::ParseError) << c.kind;
        EXPECT_NE(std::get<NumericError>(beyond).payload.find(LIMIT_TEXT), std::string::npos) << c.kind;
    }
}

// Inputs far past the limit must end in the nesting error, because depth is checked on entering
// each power, long before the recursion gets deep.
TEST(param, deep_nesting_is_a_parse_error_not_a_crash) {
    for (std::string deep : {std::string(1000000, '('), std::string(100000, '-') + "1", "1+" + std::string(300, '('),
                             [] {
                                 std::string s;
                                 for (int i = 0; i < 5000; ++i) s += "sin(";
                                 return s;
                             }()}) {
        NumericResult r = evaluate_with_pi(deep);
        ASSERT_TRUE(std::holds_alternative<NumericError>(r)) << deep.substr(0, 20);
        const auto &e = std::get<NumericError>(r);
        EXPECT_EQ(e.kind, Kind::ParseError);
        EXPECT_NE(e.payload.find(LIMIT_TEXT), std::string::npos) << e.payload.substr(0, 200);
    }
}

TEST(param, caculate_operators_and_functions) {
    struct Case {
        const char *op;
        double a, b, expected;
    } cases[] = {
        {"+", 1, 2, 3},   {"-", 1, 2, -1},   {"*", 3, 2, 6},     {"/", 1, 4, 0.25},   {"/", 1, NaN, NaN},
        {"^", 2, 10, 1024}, {"ln", 1, 9, 0}, {"sin", 0, 9, 0},   {"cos", 0, 9, 1},    {"tan", 0, 9, 0},
        {"exp", 0, 9, 1}, {"sqrt", 9, 9, 3}, {"/", INF, 2, INF},
    };
    for (auto &c : cases) {
        // The functions ignore b, so passing 9 shows it has no effect.
        double v = std::get<double>(caculate(c.op, c.a, c.b));
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(v)) << c.op;
        } else {
            EXPECT_EQ(v, c.expected) << c.op;
        }
    }
    // Negative zero compares equal to zero, so dividing by it is a DivisionByZero as well.
    EXPECT_EQ(std::get<NumericError>(caculate("/", 1, -0.0)).kind, Kind::DivisionByZero);
    EXPECT_EQ(std::get<NumericError>(caculate("sinh", 1, 0)), (NumericError{Kind::InvalidArgument, "sinh"}));
}

TEST(param, gate_params_f) {
    // The parameter string of rz(pi/3) is evaluated with pi.
    EXPECT_EQ(std::get<std::vector<double>>(params_f(*Gate16::from_name("rz(pi/3)"))),
              std::vector<double>{1.0471975511965976});
    EXPECT_TRUE(std::get<std::vector<double>>(params_f(gates::H.get())).empty());
    GateMatrix m = GateMatrix::Identity(2, 2);
    m(1, 1) = std::complex<double>(std::cos(0.123), std::sin(0.123));
    // Parameters are evaluated in order and the first failure is returned, so "y" is reported
    // before "1/0" is reached.
    Gate16 g = Gate16::create("p", {"pi", "y", "1/0"}, m);
    EXPECT_EQ(std::get<NumericError>(params_f(g)), (NumericError{Kind::UndefinedVariable, "y"}));
}

}  // namespace
}  // namespace tarnwick
