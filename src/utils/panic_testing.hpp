#pragma once
// For tests: the message of the internal failure that an action raises.

#include <string>

#include "utils/panic.hpp"

namespace tarnwick {

/// The failure message of `action()`, or "no failure" when it returns normally.
template <class F>
std::string panic_text(F &&action) {
    try {
        action();
    } catch (const Panic &p) {
        return p.message();
    }
    return "no failure";
}

}  // namespace tarnwick
