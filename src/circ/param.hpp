#pragma once
// Gate parameter expressions: numbers, `pi`, + - * / ^, unary minus, parentheses and six
// functions, evaluated in plain 64-bit floating point.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "circ/gate.hpp"

namespace tarnwick {

/// Why an expression has no value.
struct NumericError {
    enum class Kind : uint8_t { ParseError, DivisionByZero, InvalidArgument, UndefinedVariable };
    Kind kind;
    /// Parse failure description, unknown operator, or undefined identifier; empty otherwise.
    std::string payload;

    /// "DivisionByZero", or the payload for the other kinds.
    std::string text() const;
    bool operator==(const NumericError &) const = default;
};

using NumericResult = std::variant<double, NumericError>;

/// Variable table of an evaluation.
using Vars = std::map<std::string, double, std::less<>>;

/// The grammar's rules; their names appear in parse-error texts.
enum class Rule : uint8_t { real, id, nninteger, exp, term, factor, plus, mul, power, unary_op, WHITESPACE };
std::string_view rule_name(Rule r);

/// Parentheses, function calls and unary minus each nest one level; this many levels are accepted,
/// deeper text is refused as a parse error instead of exhausting the stack.
inline constexpr size_t MAX_EXPR_NESTING = 200;

/// Parses `expr` and evaluates it with `vars`. Text after the longest expression that parses from
/// the start is ignored.
NumericResult evaluate(std::string_view expr, const Vars &vars);

/// `evaluate` with a table holding only "pi".
NumericResult evaluate_with_pi(std::string_view expr);

/// Applies one operator ("+", "-", "*", "/", "^") to a and b, or one function ("ln", "sin", "cos",
/// "tan", "exp", "sqrt") to a.
NumericResult caculate(std::string_view op, double a, double b);

/// A gate's parameter strings evaluated in order with `pi`; the first failure decides.
std::variant<std::vector<double>, NumericError> params_f(Gate16 gate);

}  // namespace tarnwick
