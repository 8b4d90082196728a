/*
 * Opens files as owned descriptors, with the operating system's error text on failure.
 * PostcardFileReader decodes postcard data from a descriptor through its fixed buffer, and refills
 * it only when decoding reaches the buffer's end. Unlike PostcardReader, a failed decode here has
 * already consumed the bytes it pulled, because they cannot be pushed back. str copies through
 * scratch_, so a string may span several refills.
 */
#include "utils/postcard_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/interrupt.hpp"
#include "utils/interruptible_io.hpp"

namespace tarnwick {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which need not be in buf.
    const char *text = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

namespace {

// The system call reads the path up to its first NUL, so such a path would name another file.
bool has_nul(const std::string &path) { return path.find('\0') != std::string::npos; }

constexpr const char *NUL_IN_PATH = "the path contains a NUL byte";

}  // namespace

FileHandle FileHandle::create(const std::string &path) {
    if (has_nul(path)) throw FileError(FileError::Kind::Io, std::string("Failed to create file: ") + NUL_IN_PATH);
    // O_TRUNC empties an existing file. retry_on_eintr repeats an open cut short by a signal.
    int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd < 0) throw FileError(FileError::Kind::Io, "Failed to create file: " + os_error_text(errno));
    return FileHandle(fd);
}

FileHandle FileHandle::open(const std::string &path) {
    if (has_nul(path)) throw FileError(FileError::Kind::Io, std::string("Failed to open file: ") + NUL_IN_PATH);
    int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) throw FileError(FileError::Kind::Io, "Failed to open file: " + os_error_text(errno));
    return FileHandle(fd);
}

// A moved-from or released handle holds -1 and closes nothing.
FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// An end of file (n == 0) and a read error (n < 0) both become ERR_EOF. pos_ and end_ then frame
// the fresh bytes.
void PostcardFileReader::refill() {
    // At an offset of its own: a process forked meanwhile (from a signal handler) that reads on moves the
    // descriptor's shared one.
    ssize_t n = -1;
    if (offset_) {
        n = retry_on_eintr([&] { return ::pread(fd_, buf_, sizeof buf_, static_cast<off_t>(*offset_)); });
        // ESPIPE means the descriptor cannot be read at an offset, as with a pipe. The offset is
        // dropped, and this and all later refills use plain read.
        if (n < 0 && errno == ESPIPE) offset_.reset();
    }
    if (!offset_) n = retry_on_eintr([&] { return ::read(fd_, buf_, sizeof buf_); });
    if (n <= 0) throw PostcardError(std::string(postcard::ERR_EOF));
    if (offset_) *offset_ += static_cast<uint64_t>(n);
    spend_work(static_cast<uint64_t>(n));
    pos_ = 0;
    end_ = static_cast<size_t>(n);
}

// Each byte comes through u8(), so a varint may span a refill boundary.
uint32_t PostcardFileReader::varint_u32() {
    uint32_t out = 0;
    for (int i = 0; i < 5; ++i) {
        uint8_t b = u8();
        out |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            if (i == 4 && b > 0x0F) break;
            return out;
        }
    }
    throw PostcardError(std::string(postcard::ERR_BAD_VARINT));
}

uint64_t PostcardFileReader::varint_u64() {
    uint64_t out = 0;
    for (int i = 0; i < 10; ++i) {
        uint8_t b = u8();
        out |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            if (i == 9 && b > 0x01) break;
            return out;
        }
    }
    throw PostcardError(std::string(postcard::ERR_BAD_VARINT));
}

// The length is checked before any string byte is read. For example, with n = 8192 and 100 bytes
// left in buf_, the loop takes 100, refills, and then takes the remaining 8092. The returned view
// points into scratch_, which the next str() overwrites.
std::string_view PostcardFileReader::str() {
    uint64_t n = varint_u64();
    if (n > postcard::BUFFER_SIZE) throw PostcardError(std::string(postcard::ERR_EOF));
    scratch_.clear();
    while (scratch_.size() < n) {
        if (pos_ == end_) refill();
        size_t take = std::min(static_cast<size_t>(n) - scratch_.size(), end_ - pos_);
        scratch_.append(reinterpret_cast<const char *>(buf_ + pos_), take);
        pos_ += take;
    }
    if (!postcard::is_utf8({reinterpret_cast<const uint8_t *>(scratch_.data()), scratch_.size()})) {
        throw PostcardError(std::string(postcard::ERR_UTF8));
    }
    return scratch_;
}

}  // namespace tarnwick
