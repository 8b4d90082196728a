#pragma once
// The postcard encoding: fields in declaration order with no names or tags; unsigned integers as
// LEB128 varints, strings as a varint byte count then UTF-8, fixed arrays as their raw bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

/// A failure of the encoding itself; file operations report it as
/// "Failed to read postcard data: {}" or "Failed to write postcard data: {}".
class PostcardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace postcard {

inline constexpr std::string_view ERR_EOF = "Hit the end of buffer, expected more data";
inline constexpr std::string_view ERR_UTF8 = "Tried to parse invalid utf-8";
inline constexpr std::string_view ERR_BAD_VARINT = "Found a varint that does not end within the width of its field";
inline constexpr std::string_view ERR_WRITE = "The serialize buffer is full";

/// Size of the write buffer and of the scratch area that bounds one gate text when reading.
inline constexpr size_t BUFFER_SIZE = 8192;

/// Reservation for a list whose count comes from the data: about one mebibyte of elements at most,
/// so a huge count in a short input ends at the end of the data, not in exhausted memory.
template <class T>
size_t reserve_hint(uint64_t count) {
    constexpr uint64_t cap = std::max<uint64_t>(1, (uint64_t{1} << 20) / sizeof(T));
    return static_cast<size_t>(std::min(count, cap));
}

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::span<const uint8_t> bytes);

}  // namespace postcard

/// Buffered encoder into a file descriptor or a byte vector. Nothing reaches the sink before
/// `flush()` or a full buffer; the owner must call `flush()` when the encoding is complete.
class PostcardWriter {
public:
    /// Writes to `fd`, which the caller keeps open and closes.
    explicit PostcardWriter(int fd) : fd_(fd) { buf_.reserve(postcard::BUFFER_SIZE); }
    /// Appends to `out`.
    explicit PostcardWriter(std::vector<uint8_t> &out) : out_(&out) { buf_.reserve(postcard::BUFFER_SIZE); }
    PostcardWriter(const PostcardWriter &) = delete;
    PostcardWriter &operator=(const PostcardWriter &) = delete;

    void u8(uint8_t b) {
        if (buf_.size() == postcard::BUFFER_SIZE) drain();
        buf_.push_back(b);
    }
    void bytes(std::span<const uint8_t> data);
    void varint_u32(uint32_t v) { varint_u64(v); }
    void varint_u64(uint64_t v) {
        while (v >= 0x80) {
            u8(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        u8(static_cast<uint8_t>(v));
    }
    void len(size_t n) { varint_u64(n); }
    /// Byte count as a varint, then the bytes.
    void str(std::string_view s);
    /// Sends the buffered bytes to the sink. Raises PostcardError "The serialize buffer is full"; after that,
    /// or an interrupt of the write, part of the buffer may have been sent, and the writer is done with.
    void flush() { drain(); }

private:
    void drain();

    int fd_ = -1;
    std::vector<uint8_t> *out_ = nullptr;
    std::vector<uint8_t> buf_;
};

/// Decoder over a byte span. Every read either consumes its bytes or raises PostcardError and
/// consumes nothing the caller could observe.
class PostcardReader {
public:
    explicit PostcardReader(std::span<const uint8_t> data) : data_(data) {}

    uint8_t u8() {
        if (pos_ >= data_.size()) throw PostcardError(std::string(postcard::ERR_EOF));
        return data_[pos_++];
    }
    /// `n` raw bytes.
    std::span<const uint8_t> bytes(size_t n);
    /// At most 5 bytes; a fifth byte above 15 does not fit 32 bits.
    uint32_t varint_u32();
    /// At most 10 bytes; a tenth byte above 1 does not fit 64 bits.
    uint64_t varint_u64();
    /// A count or length.
    uint64_t len() { return varint_u64(); }
    /// A string of at most `max_len` bytes: a longer one is reported as the end of the data, as
    /// the reader's scratch area would run out.
    std::string_view str(size_t max_len = postcard::BUFFER_SIZE);

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace tarnwick
