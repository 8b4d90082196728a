#pragma once
// Files of the system: created or opened with the operating system's own error text, encoded and
// decoded in the postcard encoding through buffers of 8192 bytes, and closed on every path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "utils/file_replacement.hpp"
#include "utils/postcard.hpp"

namespace tarnwick {

/// A failure of a file operation that Python reports as an ordinary exception: `Io` as IOError,
/// `Value` as ValueError. The message is complete ("Failed to open file: ...").
class FileError : public std::runtime_error {
public:
    enum class Kind { Io, Value };
    FileError(Kind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// "No such file or directory (os error 2)".
std::string os_error_text(int err);

/// An open file descriptor, closed when it goes out of scope.
class FileHandle {
public:
    /// Creates or truncates `path` for writing (mode 0o666 before the umask).
    /// Raises FileError(Io) "Failed to create file: {}", also for a path with a NUL byte.
    static FileHandle create(const std::string &path);
    /// Opens `path` read-only. Raises FileError(Io) "Failed to open file: {}", also for a path with a
    /// NUL byte.
    static FileHandle open(const std::string &path);

    FileHandle(FileHandle &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle();

    int fd() const { return fd_; }
    /// Takes ownership of an open `fd`.
    static FileHandle adopt(int fd) { return FileHandle(fd); }
    /// Gives up the descriptor, which the caller then closes.
    int release() { return std::exchange(fd_, -1); }

private:
    explicit FileHandle(int fd) : fd_(fd) {}
    int fd_ = -1;
};

/// Decoder that pulls a file through a buffer of 8192 bytes; it reads no further than the decoding
/// needs. A read error counts as the end of the data. Same operations as PostcardReader.
class PostcardFileReader {
public:
    /// Reads `fd` from its start (a pipe from where it stands).
    explicit PostcardFileReader(int fd) : fd_(fd) {}
    PostcardFileReader(const PostcardFileReader &) = delete;
    PostcardFileReader &operator=(const PostcardFileReader &) = delete;

    uint8_t u8() {
        if (pos_ == end_) refill();
        return buf_[pos_++];
    }
    /// At most 5 bytes; a fifth byte above 15 does not fit 32 bits.
    uint32_t varint_u32();
    /// At most 10 bytes; a tenth byte above 1 does not fit 64 bits.
    uint64_t varint_u64();
    uint64_t len() { return varint_u64(); }
    /// A string of at most 8192 bytes, checked as UTF-8; valid until the next call. A longer one
    /// is reported as the end of the data, as the scratch area would run out.
    std::string_view str();

private:
    void refill();

    int fd_;
    // Where the next read starts; none once the file turns out to be a pipe.
    std::optional<uint64_t> offset_ = 0;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint8_t buf_[postcard::BUFFER_SIZE];
    std::string scratch_;
};

/// Writes `path`: `check()`, which may raise before the file is touched, then, through a FileReplacement,
/// `encode(PostcardWriter &)`, then flushes; the whole call is bound to this process (WriteScope). A failed
/// write raises FileError(Value) "Failed to write postcard data: {}"; a file replaced is then left as
/// it was, while what reached a file written directly (a device, a pipe) stays there.
template <class Check, class F>
void write_postcard_file(const std::string &path, Check &&check, F &&encode) {
    const WriteScope bound(path);
    check();
    FileReplacement file(path);
    try {
        PostcardWriter w(file.fd());
        encode(w);
        w.flush();
        if (file.commit() != 0) throw PostcardError(std::string(postcard::ERR_WRITE));
    } catch (const PostcardError &e) {
        throw FileError(FileError::Kind::Value, std::string("Failed to write postcard data: ") + e.what());
    }
}

/// Opens `path` and returns `decode(PostcardFileReader &)`; bytes after what it decodes are not read.
/// A failure of the encoding raises FileError(Value) "Failed to read postcard data: {}".
template <class F>
auto read_postcard_file(const std::string &path, F &&decode) {
    FileHandle file = FileHandle::open(path);
    try {
        PostcardFileReader r(file.fd());
        return decode(r);
    } catch (const PostcardError &e) {
        throw FileError(FileError::Kind::Value, std::string("Failed to read postcard data: ") + e.what());
    }
}

}  // namespace tarnwick
