#pragma once
// For tests: a fresh temporary directory removed with everything in it, whole-file reads and writes,
// saved files under testdata/, and the text of a file failure.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "utils/postcard_file.hpp"

namespace tarnwick {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/tarnwick_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const char *name) const { return (path / name).string(); }
};

inline std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::ssize(b));
}

/// testdata/<name> of the source tree, wherever the tests run from.
inline std::string testdata(const char *name) { return std::string(TARNWICK_SOURCE_DIR "/testdata/") + name; }

/// The FileError message of `action`, or "no failure".
template <class F>
std::string file_error_text(F &&action, FileError::Kind want) {
    try {
        action();
    } catch (const FileError &e) {
        EXPECT_EQ(e.kind(), want) << e.what();
        return e.what();
    }
    return "no failure";
}

}  // namespace tarnwick
