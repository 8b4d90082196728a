#pragma once
// Internal failures: a report on file descriptor 2 from the failing thread, then a C++ exception
// that the Python boundary turns into PanicException.

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick {

/// The exception that carries an internal failure; its report has already been written, as far as an
/// interrupt let it.
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }
    const std::string &message() const { return message_; }

private:
    std::string message_;
};

/// Writes the failure report for `message` at `loc` to fd 2, then throws Panic. Once the call is being
/// interrupted (before or during the write), only what goes at once of the report is written.
[[noreturn]] void panic(std::string message, std::source_location loc = std::source_location::current());

/// The report line block exactly as written to fd 2 (exposed for tests).
std::string panic_report(std::string_view message, std::source_location loc);

/// Equality check with a message: fails with the three-line "assertion `l == r` failed" form.
template <class L, class R>
inline void assert_eq(const L &left, const R &right, const char *expr, std::string_view text,
                      std::source_location loc = std::source_location::current()) {
    if (!(left == right)) {
        panic(fmt::format("assertion `{}` failed: {}\n  left: {}\n right: {}", expr, text, left, right), loc);
    }
}

}  // namespace tarnwick

/// Condition check: "assertion failed: <condition as written>".
#define TW_ASSERT(cond)                                        \
    do {                                                       \
        if (!(cond)) ::tarnwick::panic("assertion failed: " #cond); \
    } while (0)

/// Equality check with its own text: TW_ASSERT_EQ(a, b, "text").
#define TW_ASSERT_EQ(left, right, text) ::tarnwick::assert_eq((left), (right), #left " == " #right, (text))
