// An HTTP/1.1 client for plain-HTTP servers (see http_client.h).
#include "core/http_client.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/http_address.h"

namespace velmora::core {

namespace {

// The host reads header lines of at most 65536 bytes and at most 100 headers.
constexpr size_t kMaxHeadLine = 65536;
constexpr int kMaxHeaders = 100;
// Each fill() grows raw_ by up to this many bytes for one recv; next_line also asks read_some for
// body bytes in pieces of this size.
constexpr size_t kReadSize = 65536;

// ASCII case-insensitive comparison, used for header names and for the chunked value.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k])))
            return false;
    return true;
}

// Only space, tab, CR and LF are removed; other control characters stay.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Polls with timeout_ms_, which is 0 for a non-positive timeout, so in that case a socket that is
// not ready times out at once. After EINTR it polls again with the same timeout, unless the
// interrupt check fires.
HttpConnection::Wait HttpConnection::wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    while (true) {
        const int ready = poll(&p, 1, timeout_ms_);
        if (ready > 0) return Wait::Ready;
        if (ready == 0) return Wait::TimedOut;
        if (errno != EINTR) return Wait::Ready;  // the following call reports the error
        if (interrupted()) return Wait::Interrupted;
    }
}

// A true result from the check is recorded as the Interrupted failure, so callers only need to
// return.
bool HttpConnection::interrupted() {
    if (!interrupt_check_ || !interrupt_check_()) return false;
    fail(HttpFailure::Interrupted);
    return true;
}

// Always returns false, so callers can write `return fail(...)`. It replaces any failure recorded
// earlier.
bool HttpConnection::fail(HttpFailure::Kind kind, int code, std::string detail) {
    failure_ = {kind, code, std::move(detail)};
    return false;
}

void HttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// AF_UNSPEC resolves both IPv4 and IPv6 addresses. Non-blocking sockets let connect honour
// timeout_ms_. A resolve failure stores getaddrinfo's code, or the negated errno for EAI_SYSTEM.
bool HttpConnection::connect_to(const HttpTarget &target) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(target.port);
    const int rc = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return fail(HttpFailure::Resolve, rc == EAI_SYSTEM ? -errno : rc);
    // As the host does: every address in turn; when none answers, the last one's error.
    HttpFailure last{HttpFailure::Connect, ECONNREFUSED, {}};
    for (addrinfo *a = found; a; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = {HttpFailure::Connect, errno, {}};
            continue;
        }
        int err = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            // A non-blocking connect reports EINPROGRESS; once POLLOUT fires, SO_ERROR holds the
            // real outcome. EINTR is handled the same way.
            if (err == EINPROGRESS || err == EINTR) {
                const Wait waited = wait_for(fd, POLLOUT);
                if (waited != Wait::Ready) {
                    ::close(fd);
                    // An interrupt stops the search over addresses; interrupted() has already
                    // recorded the failure, and freeaddrinfo runs on this path too.
                    if (waited == Wait::Interrupted) {
                        freeaddrinfo(found);
                        return false;
                    }
                    // A timeout moves on to the next address and is reported only if no later
                    // address connects.
                    last = {HttpFailure::ConnectTimeout, 0, {}};
                    continue;
                }
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err != 0) {
            ::close(fd);
            last = {HttpFailure::Connect, err, {}};
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // From here the connection owns the socket; close() releases it.
        fd_ = fd;
        freeaddrinfo(found);
        return true;
    }
    freeaddrinfo(found);
    failure_ = last;
    return false;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. Partial sends loop
// until every byte is out. A send that returns 0 is reported as EPIPE.
bool HttpConnection::send_all(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (interrupted()) return false;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Wait waited = wait_for(fd_, POLLOUT);
            if (waited == Wait::Interrupted) return false;
            if (waited == Wait::TimedOut) return fail(HttpFailure::ConnectTimeout);
            continue;
        }
        return fail(HttpFailure::Send, n < 0 ? errno : EPIPE);
    }
    return true;
}

// Returns 1 when bytes arrived, 0 at the end of the stream, and -1 on failure, with the failure
// recorded except after an interrupt already recorded it.
int HttpConnection::fill() {
    // The consumed prefix is erased once it is at least half of the buffer, so memory stays
    // bounded. For example, raw_pos_ 60 of 100 bytes erases 60. This shifts the offsets of unread
    // bytes, and callers that hold an offset must rebase it.
    if (raw_pos_ > 0 && raw_pos_ >= raw_.size() / 2) {
        raw_.erase(0, raw_pos_);
        raw_pos_ = 0;
    }
    const size_t old = raw_.size();
    // Grows the buffer for a full read, then trims it back to what recv returned, or to the old
    // size on failure.
    raw_.resize(old + kReadSize);
    while (true) {
        const ssize_t n = recv(fd_, raw_.data() + old, kReadSize, 0);
        if (n >= 0) {
            raw_.resize(old + static_cast<size_t>(n));
            return n > 0 ? 1 : 0;
        }
        const int err = errno;
        if (err == EINTR) {
            if (!interrupted()) continue;
            raw_.resize(old);
            return -1;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const Wait waited = wait_for(fd_, POLLIN);
            if (waited == Wait::Ready) continue;
            raw_.resize(old);
            if (waited == Wait::TimedOut) fail(HttpFailure::Timeout);
            return -1;
        }
        raw_.resize(old);
        fail(HttpFailure::Receive, err);
        return -1;
    }
}

// One line of the head (through "\n"), as the host's readline with a size limit reads it.
bool HttpConnection::raw_line(std::string &line, size_t limit, const char *what) {
    // Searching resumes where the last search ended, so bytes already checked are not scanned
    // again. A line is accepted while the newline lies fewer than `limit` bytes past raw_pos_:
    // with 65536, 65535 characters plus "\n" pass.
    size_t scan = raw_pos_;
    while (true) {
        const size_t nl = raw_.find('\n', scan);
        if (nl != std::string::npos && nl - raw_pos_ < limit) {
            line.assign(raw_, raw_pos_, nl + 1 - raw_pos_);
            raw_pos_ = nl + 1;
            return true;
        }
        if (raw_.size() - raw_pos_ > limit) return fail(HttpFailure::BadHead, 0, std::string("got more than ") +
                                                       std::to_string(limit) + " bytes when reading " + what);
        // The scanned length is kept relative to raw_pos_, because fill() may move raw_pos_ to 0.
        const size_t scanned = raw_.size() - raw_pos_;
        const int got = fill();  // may move the unread bytes to the front
        scan = raw_pos_ + scanned;
        if (got < 0) return false;
        if (got == 0) {  // the end of the stream: what is left is the last line
            line.assign(raw_, raw_pos_, std::string::npos);
            raw_pos_ = raw_.size();
            return true;
        }
    }
}

bool HttpConnection::read_head() {
    std::string line;
    while (true) {
        if (!raw_line(line, kMaxHeadLine, "status line")) return false;
        // An empty first line means the stream ended before any response byte arrived.
        if (line.empty()) return fail(HttpFailure::NoResponse);
        // "HTTP/1.1 200 OK": version, status, and the reason phrase (which may be absent).
        const std::string_view text = trim(line);
        const size_t sp1 = text.find_first_of(" \t");
        const std::string_view version = text.substr(0, sp1);
        std::string_view rest = sp1 == std::string_view::npos ? std::string_view() : trim(text.substr(sp1));
        const size_t sp2 = rest.find_first_of(" \t");
        const std::string_view code = rest.substr(0, sp2);
        reason_ = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2)));
        // The version must begin with "HTTP/" and the code must be three digits not starting with
        // 0. "HTTP/1.1 200 OK" gives 200 and "OK"; "HTTP/1.0 404" gives an empty reason.
        if (version.substr(0, 5) != "HTTP/" || code.size() != 3 ||
            !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) || code[0] == '0')
            return fail(HttpFailure::BadStatus, 0, std::string(trim(line)));
        status_ = std::stoi(std::string(code));
        head_.clear();
        int count = 0;
        while (true) {
            if (!raw_line(line, kMaxHeadLine, "header line")) return false;
            // A blank line ends the headers, and so does the end of the stream.
            if (line == "\r\n" || line == "\n" || line.empty()) break;
            if (++count > kMaxHeaders) return fail(HttpFailure::BadHead, 0, "got more than 100 headers");
            // Header lines are kept raw, line endings included, and are parsed for framing below.
            head_ += line;
        }
        // head_ is cleared on each pass, so only the headers of the final response remain.
        if (status_ != 100) break;  // an interim "100 Continue" is passed over, as the host does
    }

    // The body's framing, read from the headers as the host reads it.
    bool chunked = false;
    long long length = -1;
    size_t pos = 0;
    while (pos < head_.size()) {
        const size_t end = head_.find('\n', pos);
        const std::string_view header(head_.data() + pos, (end == std::string::npos ? head_.size() : end) - pos);
        pos = end == std::string::npos ? head_.size() : end + 1;
        const size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = header.substr(0, colon), value = trim(header.substr(colon + 1));
        // Only a value equal to "chunked" (any case) selects chunked framing.
        if (ieq(name, "transfer-encoding") && ieq(value, "chunked")) chunked = true;
        // The first well-formed Content-Length wins. At most 18 digits always fits a long long,
        // and a malformed value is ignored.
        if (ieq(name, "content-length") && length < 0 && !value.empty() && value.size() < 19 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            length = std::stoll(std::string(value));
    }
    // Chunked framing is checked first. No-body statuses and HEAD come next with 0 bytes, then
    // Content-Length; anything else reads until the peer closes.
    if (chunked) {
        body_ = Body::Chunked;
        length_left_ = 0;
    } else if (status_ == 204 || status_ == 304 || status_ < 200 || head_request_) {
        body_ = Body::Length;
        length_left_ = 0;
    } else if (length >= 0) {
        body_ = Body::Length;
        length_left_ = static_cast<unsigned long long>(length);
    } else {
        body_ = Body::UntilClose;
    }
    return true;
}

// Resets every piece of per-request state and closes any earlier socket, so one connection object
// can serve requests one after another.
bool HttpConnection::request(const HttpTarget &target, std::string_view method, const HttpHeaders &headers,
                             std::string_view body, double timeout_seconds) {
    close();
    failure_ = {};
    raw_.clear();
    raw_pos_ = 0;
    lines_.clear();
    line_pos_ = line_scan_ = 0;
    body_ended_ = chunks_ended_ = truncated_ = false;
    head_request_ = method == "HEAD";
    // Seconds are rounded up to milliseconds: 2.5 gives 2500, 0.0001 gives 1, and NaN or values of
    // 0 or below give 0; anything larger than INT_MAX is capped at INT_MAX.
    const double ms = std::ceil(timeout_seconds * 1000.0);
    timeout_ms_ = !(ms > 0) ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    if (!connect_to(target)) return false;

    std::string out;
    out.reserve(256 + body.size());
    out.append(method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(target.host_header).append("\r\n");
    // Headers are written as given. Nothing here adds Content-Length, so any framing header for
    // `body` must come from `headers`.
    for (const auto &[name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
    out.append("\r\n").append(body);
    return send_all(out) && read_head();
}

// Returns 1 after appending bytes, 0 at the end of the body, and -1 on failure.
int HttpConnection::read_some(std::string &out, size_t max) {
    while (true) {
        const size_t avail = raw_.size() - raw_pos_;
        if (body_ == Body::Chunked && length_left_ == 0) {
            if (chunks_ended_) return 0;
            std::string line;
            if (!raw_line(line, kMaxHeadLine, "chunk size")) return -1;
            // Chunk extensions after ";" are dropped; "1a;x=y\r\n" gives 26 bytes. At most 15 hex
            // digits always fits in 64 bits.
            std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
            if (line.empty() || size_text.empty() || size_text.size() > 15 ||
                !std::all_of(size_text.begin(), size_text.end(), [](char c) { return std::isxdigit(c); })) {
                fail(HttpFailure::Incomplete);
                return -1;
            }
            length_left_ = std::stoull(std::string(size_text), nullptr, 16);
            // A zero-size chunk ends the body once the trailer lines have been skipped.
            if (length_left_ == 0) {
                // The trailer, up to its blank line (or the end of the stream).
                do {
                    if (!raw_line(line, kMaxHeadLine, "trailer line")) return -1;
                } while (line != "\r\n" && line != "\n" && !line.empty());
                chunks_ended_ = true;
                return 0;
            }
            continue;
        }
        if (body_ != Body::UntilClose && length_left_ == 0) return 0;
        if (avail > 0) {
            size_t take = std::min(avail, max);
            // Never takes bytes past the current chunk or the declared length; the rest stays in
            // raw_.
            if (body_ != Body::UntilClose) take = static_cast<size_t>(std::min<unsigned long long>(take, length_left_));
            out.append(raw_, raw_pos_, take);
            raw_pos_ += take;
            if (body_ != Body::UntilClose) length_left_ -= take;
            // The line end after a chunk's data is consumed, but its content is not checked.
            if (body_ == Body::Chunked && length_left_ == 0) {
                // The line end after the chunk's data.
                std::string line;
                if (!raw_line(line, kMaxHeadLine, "chunk end")) return -1;
            }
            return 1;
        }
        const int got = fill();
        if (got < 0) return -1;
        // At the end of the stream, an unfinished chunked body fails. A length-framed body that is
        // still short records how many bytes are missing. A body read until close simply ends.
        // Switching to Length with 0 left makes later calls return 0 at once.
        if (got == 0) {
            if (body_ == Body::Chunked) {
                fail(HttpFailure::Incomplete);
                return -1;
            }
            truncated_ = body_ == Body::Length;
            missing_ = length_left_;
            length_left_ = 0;
            body_ = Body::Length;
            return 0;
        }
    }
}

// A truncated body fails with the missing byte count, capped at INT_MAX, as the code and the
// received part as the detail: Content-Length 100 with 60 bytes gives 40.
bool HttpConnection::read_body(std::string &out) {
    const size_t before = out.size();
    int got;
    while ((got = read_some(out, SIZE_MAX)) > 0) {
    }
    if (got < 0) return false;
    if (truncated_)
        return fail(HttpFailure::Incomplete, static_cast<int>(std::min<unsigned long long>(missing_, INT_MAX)),
                    out.substr(before));
    return true;
}

// Each read is capped by the room left, so at most `limit` bytes are appended. The rest of the
// body stays unread, and truncation is not reported.
bool HttpConnection::read_body_prefix(std::string &out, size_t limit) {
    const size_t before = out.size();
    int got = 1;
    while (got > 0 && out.size() - before < limit) got = read_some(out, limit - (out.size() - before));
    return got >= 0;
}

// lines_ holds body bytes. line_pos_ is where the next unread line starts, and line_scan_ is where
// the next search for "\n" begins.
bool HttpConnection::buffered_line(std::string_view &line) {
    const size_t nl = lines_.find('\n', line_scan_);
    if (nl == std::string::npos || nl + 1 - line_pos_ > line_limit_) {
        line_scan_ = nl == std::string::npos ? lines_.size() : nl;  // next_line reports a line too long
        return false;
    }
    line = std::string_view(lines_).substr(line_pos_, nl + 1 - line_pos_);
    line_pos_ = line_scan_ = nl + 1;
    return true;
}

// The returned view points into lines_ and stays valid only until the next call, which may erase
// or append. A final line without "\n" is returned once.
bool HttpConnection::next_line(std::string_view &line) {
    while (true) {
        if (buffered_line(line)) return true;
        if (lines_.size() - line_pos_ > line_limit_) return fail(HttpFailure::LineTooLong);
        if (line_pos_ > 0) {  // keep only the unfinished line
            lines_.erase(0, line_pos_);
            line_scan_ -= line_pos_;
            line_pos_ = 0;
        }
        const int got = body_ended_ ? 0 : read_some(lines_, kReadSize);
        if (got < 0) return false;
        if (got == 0) {
            body_ended_ = true;
            // At the end of the body with nothing left, the result is false with no failure
            // recorded.
            if (line_pos_ == lines_.size()) return false;
            line = std::string_view(lines_).substr(line_pos_);
            line_pos_ = line_scan_ = lines_.size();
            return true;
        }
    }
}

}  // namespace velmora::core
