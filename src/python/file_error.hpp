#pragma once
// File operations as Python sees their failures: FileError becomes IOError or ValueError.

#include "python/bind.hpp"
#include "utils/postcard_file.hpp"

namespace tarnwick::py {

/// Runs `f()`; a FileError becomes the Python exception of its kind with its message.
template <class F>
decltype(auto) file_op(F &&f) {
    try {
        return f();
    } catch (const FileError &e) {
        raise(e.kind() == FileError::Kind::Io ? PyExc_OSError : PyExc_ValueError, e.what());
    }
}

}  // namespace tarnwick::py
