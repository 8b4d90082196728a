/*
 * Parses and evaluates gate parameter expressions in two stages. A PEGTL grammar builds a tree of
 * Node objects, keeping only the rules the selector lists; during parsing, the control hooks feed
 * a Tracker that bounds nesting depth and remembers the furthest failure for the error text. If
 * parsing succeeds, eval_expr, eval_term, eval_factor and eval_power walk the tree recursively,
 * folding each operator chain left to right through caculate. An error there is thrown as Failure
 * and turned back into a NumericError by evaluate. params_f runs evaluate_with_pi over each
 * parameter string of a gate.
 */
#include "circ/param.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <tao/pegtl.hpp>
#include <tao/pegtl/contrib/parse_tree.hpp>

#include "utils/panic.hpp"

namespace tarnwick {

namespace pegtl = tao::pegtl;

namespace grammar {

// Implicit whitespace of normal rules is spelled out as `skip` between elements and between
// repetitions; atomic rules (real, id, nninteger) skip nothing inside.
struct WHITESPACE : pegtl::one<' ', '\t', '\n', '\r'> {};
struct skip : pegtl::star<WHITESPACE> {};

// A real needs a dot but no digits after it, so "2." is a real while ".5" starts no rule. There is
// no exponent part, so parsing of "1.5e3" stops after "1.5".
struct real : pegtl::seq<pegtl::plus<pegtl::digit>, pegtl::one<'.'>, pegtl::star<pegtl::digit>> {};
// An id must start with a lowercase letter, so "PI" cannot start an expression.
struct id : pegtl::seq<pegtl::range<'a', 'z'>, pegtl::star<pegtl::ranges<'A', 'Z', 'a', 'z', '0', '9', '_'>>> {};
// No leading zeros are allowed: "05" matches only "0", and the "5" is left unparsed, giving 0.
struct nninteger : pegtl::sor<pegtl::seq<pegtl::range<'1', '9'>, pegtl::star<pegtl::digit>>, pegtl::one<'0'>> {};

struct plus : pegtl::one<'+', '-'> {};
struct mul : pegtl::one<'*', '/'> {};
struct unary_op : pegtl::sor<TAO_PEGTL_STRING("sin"), TAO_PEGTL_STRING("cos"), TAO_PEGTL_STRING("tan"),
                             TAO_PEGTL_STRING("exp"), TAO_PEGTL_STRING("ln"), TAO_PEGTL_STRING("sqrt")> {};

struct exp;
struct power;
// Alternatives of `power` that are not rules of their own, so they make no tree nodes.
struct group : pegtl::seq<pegtl::one<'('>, skip, exp, skip, pegtl::one<')'>> {};
// call is tried before id in power, so "sin(1)" is a call. "sin" alone, "sinh(1)" and the unclosed
// "sin(1" fall back to id and fail as undefined variables.
struct call : pegtl::seq<unary_op, skip, pegtl::one<'('>, skip, exp, skip, pegtl::one<')'>> {};
// negation takes a power, not a factor, so in "-2^2" the minus binds to 2 first and the result is
// (-2)^2 = 4.
struct negation : pegtl::seq<pegtl::one<'-'>, skip, power> {};

// real comes before nninteger so that "2.5" is not cut short at "2".
struct power : pegtl::sor<real, nninteger, group, call, negation, id> {};
// factor keeps every power as a child, and eval_factor folds them left to right: "2^3^2" is
// (2^3)^2 = 64.
struct factor : pegtl::seq<power, pegtl::star<skip, pegtl::one<'^'>, skip, power>> {};
struct term : pegtl::seq<factor, pegtl::star<skip, mul, skip, factor>> {};
// exp begins with skip, so leading whitespace is accepted. Nothing is required after the last
// term, so text that does not continue the expression stays unread.
struct exp : pegtl::seq<skip, term, pegtl::star<skip, plus, skip, term>> {};

// Gives the Rule of each tracked grammar rule and nullopt for all others (group, call, negation,
// skip, WHITESPACE and PEGTL's own). Untracked rules push no tracker frames and count no depth.
template <class R>
inline constexpr std::optional<Rule> rule_of = std::nullopt;
template <>
inline constexpr std::optional<Rule> rule_of<real> = Rule::real;
template <>
inline constexpr std::optional<Rule> rule_of<id> = Rule::id;
template <>
inline constexpr std::optional<Rule> rule_of<nninteger> = Rule::nninteger;
template <>
inline constexpr std::optional<Rule> rule_of<exp> = Rule::exp;
template <>
inline constexpr std::optional<Rule> rule_of<term> = Rule::term;
template <>
inline constexpr std::optional<Rule> rule_of<factor> = Rule::factor;
template <>
inline constexpr std::optional<Rule> rule_of<plus> = Rule::plus;
template <>
inline constexpr std::optional<Rule> rule_of<mul> = Rule::mul;
template <>
inline constexpr std::optional<Rule> rule_of<power> = Rule::power;
template <>
inline constexpr std::optional<Rule> rule_of<unary_op> = Rule::unary_op;

// The same ten rules are stored. Unlisted rules make no node, and their children attach to the
// nearest stored ancestor: a power holds a group's exp, a negation's inner power, or a call's
// unary_op followed by its exp.
template <class R>
using selector = pegtl::parse_tree::selector<
    R, pegtl::parse_tree::store_content::on<real, id, nninteger, exp, term, factor, plus, mul, power, unary_op>>;

}  // namespace grammar

namespace {

// Records which stored rule made the node, so eval_power can tell the alternatives of power apart
// by its first child.
struct Node : pegtl::parse_tree::basic_node<Node> {
    Rule rule = Rule::exp;

    template <class R, class Input, class... States>
    void start(const Input &in, States &&...st) {
        basic_node<Node>::template start<R>(in, st...);
        if constexpr (grammar::rule_of<R>.has_value()) rule = *grammar::rule_of<R>;
    }
};

struct TooDeep {
    const char *at;
};

// Follows the rules of the grammar while parsing: the nesting depth, and the furthest position
// where a rule failed with the rules that failed there, for the parse-error text.
struct Tracker {
    struct Frame {
        const char *at;
        bool inner_started_here;
    };
    std::vector<Frame> frames;
    size_t depth = 0;
    const char *furthest = nullptr;
    uint32_t expected = 0;  // bit per Rule

    // When a rule starts where the enclosing tracked rule started, that outer frame is marked, and
    // a later failure of the outer rule is not reported.
    void start(const char *at) {
        if (!frames.empty() && frames.back().at == at) frames.back().inner_started_here = true;
        frames.push_back({at, false});
    }
    // A failure further right than any seen so far replaces the expected set, one at the same
    // position adds to it, and one further left is ignored. For "(1", real fails at offset 1, then
    // mul and plus fail at offset 2, so the text reads "expected plus or mul".
    void failed(Rule r) {
        Frame f = frames.back();
        frames.pop_back();
        // Only the innermost rules tried at a position are named: "expected real" rather than
        // "expected exp, term, factor, power, real".
        if (f.inner_started_here) return;
        if (furthest == nullptr || f.at > furthest) {
            furthest = f.at;
            expected = 0;
        }
        if (f.at == furthest) expected |= 1u << static_cast<unsigned>(r);
    }
};

template <class R>
struct control : pegtl::normal<R> {
    template <class Input>
    static void start(const Input &in, Tracker &t) {
        if constexpr (grammar::rule_of<R>.has_value()) {
            t.start(in.current());
            // The outermost power of each term is no nesting yet: "1" is 0 levels deep, "-1" one.
            if constexpr (std::is_same_v<R, grammar::power>) {
                // The limit is checked when a power starts, before the parser recurses into it. So
                // even a million "(" stop at the 202nd open power instead of exhausting the stack.
                if (++t.depth > MAX_EXPR_NESTING + 1) throw TooDeep{in.current()};
            }
        }
    }
    template <class Input>
    static void success(const Input &, Tracker &t) {
        if constexpr (grammar::rule_of<R>.has_value()) {
            t.frames.pop_back();
            // Both exits decrement depth, so a power that failed in one alternative does not count
            // against the next attempt.
            if constexpr (std::is_same_v<R, grammar::power>) --t.depth;
        }
    }
    template <class Input>
    static void failure(const Input &, Tracker &t) {
        if constexpr (grammar::rule_of<R>.has_value()) {
            t.failed(*grammar::rule_of<R>);
            if constexpr (std::is_same_v<R, grammar::power>) --t.depth;
        }
    }
};

// "line L, column C: <what>", then the line and a marker under the position. Columns count
// characters, not bytes, so the marker lines up under UTF-8 text.
std::string located(std::string_view text, const char *at, std::string_view what) {
    // pos is the byte offset of the failure. The shown line runs from just after the previous
    // newline to the next newline, minus any trailing '\r'.
    size_t pos = static_cast<size_t>(at - text.data());
    size_t line_start = 0;
    if (pos > 0) {
        size_t nl = text.rfind('\n', pos - 1);
        if (nl != std::string_view::npos) line_start = nl + 1;
    }
    size_t line_end = text.find('\n', pos);
    std::string_view line =
        text.substr(line_start, (line_end == std::string_view::npos ? text.size() : line_end) - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t lineno = 1;
    // The line number is one plus the count of newlines before the line.
    for (size_t i = 0; i < line_start; ++i) lineno += text[i] == '\n';
    std::string marker;
    for (size_t i = line_start; i < pos && i < line_start + line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        marker += c == '\t' ? '\t' : ' ';
    }
    size_t column = 1;
    for (size_t i = line_start; i < pos; ++i) column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return fmt::format("line {}, column {}: {}\n{}\n{}^", lineno, column, what, line, marker);
}

// Lists names in enum order, joined by commas with " or " before the last. A mask of real, id,
// nninteger and unary_op gives "expected real, id, nninteger or unary_op".
std::string expected_list(uint32_t mask) {
    std::vector<std::string_view> names;
    for (unsigned r = 0; r <= static_cast<unsigned>(Rule::WHITESPACE); ++r)
        if (mask & (1u << r)) names.push_back(rule_name(static_cast<Rule>(r)));
    std::string out = "expected ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

struct Failure {
    NumericError error;
};

[[noreturn]] void fail(NumericError::Kind kind, std::string payload = {}) { throw Failure{{kind, std::move(payload)}}; }

// The text comes from a real or nninteger match, so it holds only digits and at most one dot.
double number(std::string_view digits) {
    double v = 0.0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
        // Too large for a double, or so small it rounds to zero; the text has no sign.
        size_t first = digits.find_first_not_of('0');
        // The first character that is not '0' decides the result. A digit means the integer part
        // overflowed, so "1" followed by 400 zeros gives HUGE_VAL. A dot means only the fraction
        // underflowed, so "0." followed by 400 zeros and a "1" gives 0.
        bool big = first != std::string_view::npos && digits[first] != '.';
        return big ? HUGE_VAL : 0.0;
    }
    return v;
}

// Throws instead of returning the error, so a failure anywhere in the recursive walk unwinds
// straight to evaluate.
double apply(std::string_view op, double a, double b) {
    NumericResult r = caculate(op, a, b);
    if (auto *e = std::get_if<NumericError>(&r)) throw Failure{std::move(*e)};
    return std::get<double>(r);
}

double eval_expr(const Node &exp, const Vars &vars);

// Only the first child is examined because group, call and negation leave no node of their own.
// Anything else reaching here means the tree does not match the grammar.
double eval_power(const Node &power, const Vars &vars) {
    const Node &first = *power.children.front();
    switch (first.rule) {
        case Rule::real:
        case Rule::nninteger:
            return number(first.string_view());
        case Rule::id: {
            auto it = vars.find(first.string_view());
            // The string_view is looked up directly, which the transparent std::less<> comparator
            // of Vars allows. The undefined name becomes the error payload.
            if (it == vars.end()) fail(NumericError::Kind::UndefinedVariable, first.string());
            return it->second;
        }
        case Rule::exp:
            return eval_expr(first, vars);
        case Rule::power:
            return -eval_power(first, vars);
        case Rule::unary_op:
            // A function's second operand is unused and passed as 0.0.
            return apply(first.string_view(), eval_expr(*power.children.at(1), vars), 0.0);
        default:
            break;
    }
    panic(fmt::format("parameter expression: a power node cannot start with {}", rule_name(first.rule)));
}

double eval_factor(const Node &factor, const Vars &vars) {
    double acc = eval_power(*factor.children.front(), vars);
    // A factor's children are powers only, since '^' is not stored, so the operator is fixed here.
    for (size_t i = 1; i < factor.children.size(); ++i) acc = apply("^", acc, eval_power(*factor.children[i], vars));
    return acc;
}

double eval_term(const Node &term, const Vars &vars) {
    double acc = eval_factor(*term.children.front(), vars);
    // Children alternate factor, mul, factor, so each odd index holds the operator applied to the
    // running result and the next factor: "8/2/2" is (8/2)/2 = 2.
    for (size_t i = 1; i + 1 < term.children.size(); i += 2) {
        double rhs = eval_factor(*term.children[i + 1], vars);
        acc = apply(term.children[i]->string_view(), acc, rhs);
    }
    return acc;
}

double eval_expr(const Node &exp, const Vars &vars) {
    double acc = eval_term(*exp.children.front(), vars);
    // The left operand is evaluated before the right, so errors surface in text order: "x+1/0"
    // reports x, while "1/0+x" reports the division.
    for (size_t i = 1; i + 1 < exp.children.size(); i += 2) {
        double rhs = eval_term(*exp.children[i + 1], vars);
        acc = apply(exp.children[i]->string_view(), acc, rhs);
    }
    return acc;
}

}  // namespace

std::string NumericError::text() const { return kind == Kind::DivisionByZero ? "DivisionByZero" : payload; }

std::string_view rule_name(Rule r) {
    static constexpr std::string_view NAMES[] = {"real", "id",  "nninteger", "exp",      "term",      "factor",
                                                 "plus", "mul", "power",     "unary_op", "WHITESPACE"};
    // Indexed by the enum value, so NAMES must list the rules in the order Rule declares them.
    return NAMES[static_cast<size_t>(r)];
}

NumericResult caculate(std::string_view op, double a, double b) {
    // The C library's functions, called at run time, so results match the platform's libm.
    if (op == "+") return a + b;
    if (op == "-") return a - b;
    if (op == "*") return a * b;
    if (op == "/") {
        // -0.0 compares equal to 0.0 and is refused too, while a NaN divisor is not equal and
        // yields NaN.
        if (b == 0.0) return NumericError{NumericError::Kind::DivisionByZero, {}};
        return a / b;
    }
    // 0^-1 comes out of pow as infinity rather than as a DivisionByZero error.
    if (op == "^") return ::pow(a, b);
    if (op == "ln") return ::log(a);
    if (op == "sin") return ::sin(a);
    if (op == "cos") return ::cos(a);
    if (op == "tan") return ::tan(a);
    if (op == "exp") return ::exp(a);
    if (op == "sqrt") return std::sqrt(a);
    // Any other text, such as "sinh", gives InvalidArgument carrying the operator name.
    return NumericError{NumericError::Kind::InvalidArgument, std::string(op)};
}

NumericResult evaluate(std::string_view expr, const Vars &vars) {
    // Lazy tracking does no line counting while parsing; located works out the line and column
    // from the raw pointer afterwards.
    pegtl::memory_input<pegtl::tracking_mode::lazy> in(expr.data(), expr.size(), "expression");
    Tracker tracker;
    std::unique_ptr<Node> root;
    try {
        // The parse is not anchored at the end of input, so it fails only when no expression can
        // start at all, as with "", "+1" or "PI".
        root = pegtl::parse_tree::parse<grammar::exp, Node, grammar::selector, pegtl::nothing, control>(in, tracker);
    } catch (const TooDeep &d) {
        return NumericError{NumericError::Kind::ParseError,
                            located(expr, d.at,
                                    fmt::format("expressions nest at most {} levels deep (parentheses, "
                                                "function calls and unary minus)",
                                                MAX_EXPR_NESTING))};
    }
    if (!root) {
        // If no failure position was recorded, the message points at the start of the text.
        const char *at = tracker.furthest != nullptr ? tracker.furthest : expr.data();
        return NumericError{NumericError::Kind::ParseError, located(expr, at, expected_list(tracker.expected))};
    }
    try {
        // The parse-tree root holds the top exp as its first child.
        return eval_expr(*root->children.front(), vars);
    } catch (Failure &f) {
        return std::move(f.error);
    }
}

NumericResult evaluate_with_pi(std::string_view expr) {
    Vars vars{{"pi", 3.141592653589793}};
    return evaluate(expr, vars);
}

// A gate without parameters gives an empty vector.
std::variant<std::vector<double>, NumericError> params_f(Gate16 gate) {
    // params() copies under the registry's shared lock; evaluation runs without it.
    std::vector<std::string> params = gate.params();
    std::vector<double> values;
    values.reserve(params.size());
    for (const auto &p : params) {
        NumericResult r = evaluate_with_pi(p);
        if (auto *e = std::get_if<NumericError>(&r)) return std::move(*e);
        values.push_back(std::get<double>(r));
    }
    return values;
}

}  // namespace tarnwick
