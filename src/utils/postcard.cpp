/*
 * Encodes and decodes the postcard format over memory. PostcardWriter gathers bytes in buf_, which
 * never holds more than BUFFER_SIZE. It drains buf_ to a byte vector or to a file descriptor when
 * the buffer is full and on flush, and charges spend_work with each drained count. PostcardReader
 * walks a span, and pos_ advances only when a read succeeds. is_utf8 validates every string the
 * reader returns.
 */
#include "utils/postcard.hpp"

#include "utils/interrupt.hpp"
#include "utils/interruptible_io.hpp"

namespace tarnwick {

namespace postcard {

// Each lead byte sets the sequence width and the allowed range of the second byte. The remaining
// bytes only need the 10xxxxxx continuation form. Bytes 0x80–0xC1 and 0xF5–0xFF cannot start a
// sequence and fall to the final else. For example, 0xC3 0x28 fails because 0x28 is below lo
// (0x80).
bool is_utf8(std::span<const uint8_t> s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t width;
        uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the span is rejected. The subtraction cannot wrap,
        // because i < n here.
        if (n - i < width) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < width; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += width;
    }
    return true;
}

}  // namespace postcard

// Copies in chunks no larger than the free room, draining only when the buffer is full. A final
// partial chunk therefore stays buffered until the next fill or flush().
void PostcardWriter::bytes(std::span<const uint8_t> data) {
    while (!data.empty()) {
        if (buf_.size() == postcard::BUFFER_SIZE) drain();
        size_t take = std::min(data.size(), postcard::BUFFER_SIZE - buf_.size());
        buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
    }
}

void PostcardWriter::str(std::string_view s) {
    len(s.size());
    bytes({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
}

// On the descriptor path, a short write throws before buf_.clear(), so the unsent bytes stay in
// the buffer.
void PostcardWriter::drain() {
    spend_work(buf_.size());
    if (out_ != nullptr) {
        out_->insert(out_->end(), buf_.begin(), buf_.end());
        buf_.clear();
        return;
    }
    if (write_all(fd_, buf_.data(), buf_.size(), Polling::interrupts) < buf_.size()) {
        throw PostcardError(std::string(postcard::ERR_WRITE));
    }
    buf_.clear();
}

// The length is checked before slicing, so a failure leaves pos_ where it was. The returned span
// views data_ and stays valid only as long as data_ does.
std::span<const uint8_t> PostcardReader::bytes(size_t n) {
    if (n > remaining()) throw PostcardError(std::string(postcard::ERR_EOF));
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

// Groups of 7 bits are stored low first. For example, 0xAC 0x02 gives 0x2C | 2<<7 = 300. A fifth
// byte carries bits 28–31, so only its low 4 bits fit. Five bytes that all have the continuation
// bit set also end in ERR_BAD_VARINT.
uint32_t PostcardReader::varint_u32() {
    // Work on a copy of the position so that a failure consumes nothing.
    size_t p = pos_;
    uint32_t out = 0;
    for (int i = 0; i < 5; ++i) {
        if (p >= data_.size()) throw PostcardError(std::string(postcard::ERR_EOF));
        uint8_t b = data_[p++];
        out |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            if (i == 4 && b > 0x0F) break;
            pos_ = p;
            return out;
        }
    }
    throw PostcardError(std::string(postcard::ERR_BAD_VARINT));
}

// The tenth byte would hold bit 63 alone, so only 0 or 1 is accepted there.
uint64_t PostcardReader::varint_u64() {
    size_t p = pos_;
    uint64_t out = 0;
    for (int i = 0; i < 10; ++i) {
        if (p >= data_.size()) throw PostcardError(std::string(postcard::ERR_EOF));
        uint8_t b = data_[p++];
        out |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            if (i == 9 && b > 0x01) break;
            pos_ = p;
            return out;
        }
    }
    throw PostcardError(std::string(postcard::ERR_BAD_VARINT));
}

// start is kept because varint_u64 has already moved pos_ past the length. Restoring it on each
// failure keeps the rule that a failed read consumes nothing.
std::string_view PostcardReader::str(size_t max_len) {
    size_t start = pos_;
    uint64_t n = varint_u64();
    if (n > max_len || n > remaining()) {
        pos_ = start;
        throw PostcardError(std::string(postcard::ERR_EOF));
    }
    auto raw = data_.subspan(pos_, static_cast<size_t>(n));
    if (!postcard::is_utf8(raw)) {
        pos_ = start;
        throw PostcardError(std::string(postcard::ERR_UTF8));
    }
    pos_ += static_cast<size_t>(n);
    // The view points into data_, not into a copy.
    return {reinterpret_cast<const char *>(raw.data()), raw.size()};
}

}  // namespace tarnwick
