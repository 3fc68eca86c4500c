// Sequential little-endian reading over a byte source (a file, memory, or a host stream),
// with bounded buffering so that no declared length decides how much memory is taken.
#include "core/byte_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmora::core {

// The open is retried while it is interrupted by a signal (EINTR), so a signal arriving during the
// call does not surface as a failure.
FileSource::FileSource(const std::string &path) {
    do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category());
    struct stat st {};
    // A directory can be opened read-only, so it is only caught here; a failed fstat and a
    // directory both end in one error code.
    const int err = ::fstat(fd_, &st) < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err) {
        ::close(fd_);
        throw std::system_error(err, std::generic_category());
    }
}

FileSource::~FileSource() { ::close(fd_); }

// `need` is ignored: a file's position is shared with no other reader, so it may read ahead up to
// `room`.
size_t FileSource::read(uint8_t *dst, size_t, size_t room) {
    for (;;) {
        const ssize_t got = ::read(fd_, dst, room);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
}

size_t MemorySource::read(uint8_t *dst, size_t need, size_t room) {
    // An exact source hands out `need` and a plain one `room`, both cut to what is left. With 10
    // bytes left, need 4 and room 64, exact gives 4 and plain gives 10.
    const size_t n = std::min(exact_ ? need : room, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

ShortRead::ShortRead(size_t width)
    : std::runtime_error("unpack requires a buffer of " + std::to_string(width) + " bytes"), width_(width) {}

// At least 8 bytes, so fixed(8) and a block's 8-byte length always fit in the buffer.
ByteReader::ByteReader(ByteSource &source, size_t capacity)
    : source_(source), capacity_(std::max<size_t>(capacity, 8)), buf_(new uint8_t[capacity_]) {}

size_t ByteReader::fill(size_t need) {
    // Unread bytes are moved to the front, and `dropped_` absorbs `pos_`, so offset() stays the
    // same.
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        dropped_ += pos_;
        pos_ = 0;
    }
    // The buffer cannot hold more than `capacity_`, so a larger request is cut to it.
    need = std::min(need, capacity_);
    while (end_ < need) {
        const size_t got = source_.read(buf_.get() + end_, need - end_, capacity_ - end_);
        if (got == 0) break;
        end_ += got;
    }
    return end_;
}

template <typename Use>
void ByteReader::consume(uint64_t n, Use &&use) {
    while (n > 0) {
        // The buffer is refilled only when empty, asking no more than the rest of `n`, so an exact
        // source is not read past the item. A fill of 0 means the source ended, and fewer bytes
        // were consumed.
        if (pos_ == end_ && fill(static_cast<size_t>(std::min<uint64_t>(n, capacity_))) == 0) return;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
        use(buf_.get() + pos_, k);
        pos_ += k;
        n -= k;
    }
}

void ByteReader::take(uint64_t n, std::string &out) {
    consume(n, [&out](const uint8_t *bytes, size_t k) { out.append(reinterpret_cast<const char *>(bytes), k); });
}

void ByteReader::skip_prefixed(uint64_t count) {
    while (count > 0) {
        // Blocks that lie wholly in the buffer, without touching the members (a tokenizer
        // has hundreds of thousands of them).
        const uint8_t *buf = buf_.get();
        size_t pos = pos_;
        const size_t end = end_;
        while (count > 0 && end - pos >= 8) {
            uint64_t length;
            std::memcpy(&length, buf + pos, 8);
            // This is written as `length > end - pos - 8` rather than `pos + 8 + length`, so a
            // huge length cannot wrap around. It stops at a block whose body crosses the end of
            // the buffer.
            if (length > end - pos - 8) break;
            pos += 8 + static_cast<size_t>(length);
            --count;
        }
        pos_ = pos;
        if (count == 0) return;
        // fixed(8) refills or throws ShortRead, then skip() discards the body across refills.
        skip(fixed(8));  // a block that crosses the end of the buffer
        --count;
    }
}

void ByteReader::skip_slow(uint64_t n) {
    // The bytes are read through and dropped a buffer at a time, never seeked over.
    consume(n, [](const uint8_t *, size_t) {});
}

}  // namespace velmora::core
