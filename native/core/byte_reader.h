// Sequential little-endian reading over a byte source (a file, memory, or a host stream),
// with bounded buffering so that no declared length decides how much memory is taken.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::core {

static_assert(std::endian::native == std::endian::little, "fields are copied as they lie in the file");

// Where the bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads between 1 and `room` bytes into `dst`; 0 means the source has ended. A source
    // that must stop right after the item being parsed (a shared stream) reads at most
    // `need` bytes (need <= room).
    virtual size_t read(uint8_t *dst, size_t need, size_t room) = 0;
};

// A file opened read-only; open and read failures throw std::system_error with errno,
// and a directory fails as EISDIR.
class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::string &path);
    ~FileSource() override;
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;
    size_t read(uint8_t *dst, size_t need, size_t room) override;

private:
    int fd_ = -1;
};

// Bytes already in memory. With `exact`, it hands out no more than asked, like a stream
// that must not be read ahead.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view data, bool exact = false) : data_(data), exact_(exact) {}
    size_t read(uint8_t *dst, size_t need, size_t room) override;
    // Bytes handed out so far.
    size_t position() const { return pos_; }

private:
    std::string_view data_;
    size_t pos_ = 0;
    bool exact_;
};

// A fixed-width field that the source ended inside; the message is the one of the
// host's binary unpacking.
class ShortRead : public std::runtime_error {
public:
    explicit ShortRead(size_t width);
    size_t width() const { return width_; }

private:
    size_t width_;
};

class ByteReader {
public:
    // `capacity` bounds the buffer and every single request to the source.
    ByteReader(ByteSource &source, size_t capacity);

    // A little-endian unsigned field of `width` bytes (1 to 8); ShortRead when the
    // source ends inside it.
    uint64_t fixed(size_t width) {
        if (end_ - pos_ < width && fill(width) < width) throw ShortRead(width);
        uint64_t value = 0;
        std::memcpy(&value, buf_.get() + pos_, width);
        pos_ += width;
        return value;
    }
    // Discards `count` blocks, each a 64-bit length followed by that many bytes (ShortRead
    // inside a length; a block cut short by the end of the source is accepted).
    void skip_prefixed(uint64_t count);
    // Appends up to n bytes to `out`; fewer when the source ends (memory grows only with
    // bytes actually present).
    void take(uint64_t n, std::string &out);
    // Discards up to n bytes; fewer when the source ends.
    void skip(uint64_t n) {
        if (n <= end_ - pos_) pos_ += static_cast<size_t>(n);
        else skip_slow(n);
    }
    // Bytes consumed from the start of the source.
    uint64_t offset() const { return dropped_ + pos_; }

private:
    // Keeps the unread bytes and reads until at least `need` are buffered or the source
    // ends; returns the number buffered.
    size_t fill(size_t need);
    // Hands up to n bytes to use(bytes, count), a buffer's worth at a time; fewer when
    // the source ends.
    template <typename Use>
    void consume(uint64_t n, Use &&use);
    void skip_slow(uint64_t n);

    ByteSource &source_;
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t pos_ = 0, end_ = 0;
    uint64_t dropped_ = 0;  // consumed bytes no longer in the buffer
};

}  // namespace velmora::core
