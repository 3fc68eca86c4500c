// An HTTP/1.1 client for plain-HTTP servers: one request per connection, sent and read
// the way the host's urllib does it ("Connection: close", identity encoding), with a time
// limit on every wait as the host's socket timeout has it, chunked and length-delimited
// bodies, and reading by lines for streamed replies.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_address.h"

namespace velmora::core {

struct HttpFailure {
    enum Kind {
        None,
        Resolve,         // name lookup failed; `code` is the getaddrinfo error
        Connect,         // `code` is the errno of the last address tried
        ConnectTimeout,  // connecting (or sending the request) took longer than the limit
        Send,            // sending the request failed; `code` is the errno
        Timeout,         // waiting for the reply took longer than the limit
        Receive,         // reading the reply failed; `code` is the errno
        NoResponse,      // the server closed the connection without a reply
        BadStatus,       // the status line is not HTTP; `detail` holds it
        BadHead,         // header lines too long or too many; `detail` says which
        Incomplete,      // the body ended before its end; `detail` holds what came, `code` how much was missing
        LineTooLong,     // a streamed line grew past the line limit
        Interrupted,     // a signal arrived while waiting and the interrupt check said stop
    };
    Kind kind = None;
    int code = 0;
    std::string detail;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpConnection {
public:
    HttpConnection() = default;
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;
    ~HttpConnection() { close(); }

    // Connects, sends the request and reads the reply's status and headers. False on a
    // failure (see failure()). `timeout_seconds` bounds each wait, as a socket timeout does.
    bool request(const HttpTarget &target, std::string_view method, const HttpHeaders &headers,
                 std::string_view body, double timeout_seconds);

    int status() const { return status_; }
    const std::string &reason() const { return reason_; }
    // The header lines as received (each with its line end), for the host's header parser.
    const std::string &head() const { return head_; }

    // Appends the whole remaining body to `out`; false on a failure.
    bool read_body(std::string &out);
    // Up to `limit` bytes of the body that arrive within the time limit (reading no further
    // than that), appended to `out`; false on a failure.
    bool read_body_prefix(std::string &out, size_t limit);

    // The next line of the body, its "\n" included (the last line may lack one), valid
    // until the next call. False at the end of the body or on a failure (see failure()).
    bool next_line(std::string_view &line);
    // As next_line, but never waits: false when no whole line (within the limit) is at
    // hand yet, or at the end. Lets a caller skip costly preparations for a wait when a line is ready.
    bool buffered_line(std::string_view &line);
    // The longest line next_line hands out; a longer one fails with LineTooLong.
    void set_line_limit(size_t bytes) { line_limit_ = bytes; }

    // Asked whenever a signal interrupts a wait; true ends the request with Interrupted
    // (so that an interrupt such as Ctrl-C is not held back until the time limit).
    void set_interrupt_check(std::function<bool()> check) { interrupt_check_ = std::move(check); }

    const HttpFailure &failure() const { return failure_; }
    void close();

private:
    enum class Body { Length, Chunked, UntilClose };
    enum class Wait { Ready, TimedOut, Interrupted };

    Wait wait_for(int fd, short events);
    bool interrupted();  // a signal arrived: asks the check, and fails with Interrupted when it says stop

    bool connect_to(const HttpTarget &target);
    bool send_all(std::string_view data);
    int fill();  // 1: more bytes in raw_, 0: end of stream, -1: failure
    bool raw_line(std::string &line, size_t limit, const char *what);
    bool read_head();
    int read_some(std::string &out, size_t max);  // 1: appended, 0: end of body, -1: failure
    bool fail(HttpFailure::Kind kind, int code = 0, std::string detail = {});

    int fd_ = -1;
    int timeout_ms_ = 0;
    HttpFailure failure_;
    std::string raw_;  // received, not yet consumed
    size_t raw_pos_ = 0;
    int status_ = 0;
    std::string reason_, head_;
    Body body_ = Body::UntilClose;
    bool head_request_ = false;
    unsigned long long length_left_ = 0;  // Length: bytes to come; Chunked: left in this chunk
    bool chunks_ended_ = false;
    bool truncated_ = false;  // a length-delimited body ended early
    unsigned long long missing_ = 0;  // ... this many bytes short
    std::string lines_;       // decoded body bytes not yet handed out as lines
    size_t line_pos_ = 0, line_scan_ = 0;
    bool body_ended_ = false;
    size_t line_limit_ = 64u << 20;
    std::function<bool()> interrupt_check_;
};

}  // namespace velmora::core
