// The plain-HTTP client against a loopback server that answers with canned bytes:
// framing (length, chunked, until close), lines, time limits and failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http_address.h"
#include "core/http_client.h"

using namespace velmora::core;

namespace {

// Accepts one connection, reads the request head and sends `reply` in the given pieces,
// pausing `pause_ms` between them; then holds the connection `hold_ms` and closes it.
class OneShotServer {
public:
    // Exercises split_http_url and HttpConnection against OneShotServer. OneShotServer is a
    // loopback listener whose thread accepts a single connection, reads up to the blank line that
    // ends the request head, sends canned reply pieces with pauses between them, holds the socket
    // and closes it. The tests cover bodies framed by length, by chunks or by the close, lines
    // that span chunk borders, and the failure kind set for missing, malformed, stalled, overlong,
    // refused and unresolvable replies. Because the destructor joins the thread, each server sits
    // in its own block, and the test waits there until the server has closed.
    explicit OneShotServer(std::vector<std::string> pieces, int pause_ms = 0, int hold_ms = 0) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(listener_, 1);
        socklen_t len = sizeof addr;
        // The address was zeroed, so bind took port 0 and the kernel chose a free port;
        // getsockname reads it back.
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, pieces, pause_ms, hold_ms] {
            const int fd = accept(listener_, nullptr, nullptr);
            char buf[4096];
            // Reading stops at the end of the head or when the client closes; request_ keeps
            // whatever has arrived.
            while (request_.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request_.append(buf, static_cast<size_t>(n));
            }
            for (const std::string &p : pieces) {
                // MSG_NOSIGNAL stops a send to a client that has gone from raising SIGPIPE in the
                // test process.
                send(fd, p.data(), p.size(), MSG_NOSIGNAL);
                // The pause makes it likely that the client sees each piece in a separate read.
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
            // Holding the connection open lets a test see a stall instead of an end of stream.
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
            close(fd);
        });
    }
    ~OneShotServer() {
        // The destructor joins first, so it waits until the server thread has closed the
        // connection.
        thread_.join();
        close(listener_);
    }
    HttpTarget target(const std::string &path = "/x") const {
        HttpTarget t;
        split_http_url("http://127.0.0.1:" + std::to_string(port_) + path, t);
        return t;
    }
    // The request is complete once any reply has arrived, because the server finishes reading
    // before it sends.
    const std::string &request() { return request_; }

private:
    int listener_;
    int port_;
    std::string request_;
    std::thread thread_;
};

std::vector<std::string> lines_of(HttpConnection &c) {
    std::vector<std::string> lines;
    std::string_view line;
    while (c.next_line(line)) lines.emplace_back(line);
    return lines;
}

}  // namespace

TEST(HttpAddress, UrlsTheNativeClientTakes) {
    HttpTarget t;
    ASSERT_TRUE(split_http_url("http://localhost:11434/api/chat", t));
    EXPECT_EQ(t.host, "localhost");
    EXPECT_EQ(t.port, 11434);
    EXPECT_EQ(t.host_header, "localhost:11434");
    EXPECT_EQ(t.path, "/api/chat");
    // The scheme matches without regard to case; the brackets are taken off the IPv6 host but kept
    // in the Host header, port 80 is left out of it, and a query with no path gets the path /.
    ASSERT_TRUE(split_http_url("HTTP://[::1]:80?q", t));
    EXPECT_EQ(t.host, "::1");
    EXPECT_EQ(t.host_header, "[::1]");
    EXPECT_EQ(t.path, "/?q");
    // Rejected: other schemes, an empty host or port, ports that are not numeric or are out of
    // range, user info, spaces, fragments, a missing scheme and an unclosed bracket.
    for (const char *other : {"https://a/", "ftp://a", "http://", "http://a:/", "http://a:x/", "http://a:70000/",
                              "http://u@a/", "http://a/b c", "http://a/#f", "localhost:8080", "http://[::1/"})
        EXPECT_FALSE(split_http_url(other, t)) << other;
}

TEST(HttpClient, SendsTheRequestAndReadsALengthDelimitedBody) {
    OneShotServer server({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello trailing junk"});
    HttpConnection c;
    // The last argument is the time limit; the Timeout case passes 0.2 and expects the wait to end
    // within half a second.
    ASSERT_TRUE(c.request(server.target("/v1/models"), "POST", {{"Content-Type", "application/json"}}, "{}", 5));
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(c.reason(), "OK");
    // head() holds the header lines after the status line, without the closing blank line.
    EXPECT_EQ(c.head(), "Content-Length: 5\r\n");
    std::string body;
    ASSERT_TRUE(c.read_body(body));
    // Content-Length bounds the body, so the bytes after hello are never returned.
    EXPECT_EQ(body, "hello");
    c.close();
    EXPECT_EQ(server.request().substr(0, 26), "POST /v1/models HTTP/1.1\r\n");
    EXPECT_NE(server.request().find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST(HttpClient, ChunkedBodiesReadAsLinesAcrossChunkBorders) {
    // The interim 100 reply is skipped before the real status line; the 20 ms pauses split the
    // chunks across reads.
    OneShotServer server({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                          "4;ext=1\r\nab\nc\r\n", "3\r\nd\ne\r\n0\r\nTrailer: x\r\n\r\n"},
                         20);
    HttpConnection c;
    ASSERT_TRUE(c.request(server.target(), "GET", {}, "", 5));
    // Lines join across chunks, so c from the first chunk and d from the second make cd; the
    // extension and the trailer are dropped, and the final e without a newline comes back as the
    // last line.
    EXPECT_EQ(lines_of(c), (std::vector<std::string>{"ab\n", "cd\n", "e"}));
    EXPECT_EQ(c.failure().kind, HttpFailure::None);
}

TEST(HttpClient, BodyUntilCloseAndTruncation) {
    {
        // An HTTP/1.0 reply with no length has a body that runs until the server closes.
        OneShotServer server({"HTTP/1.0 404 Not Found\r\n\r\nline\n", "rest"}, 10);
        HttpConnection c;
        ASSERT_TRUE(c.request(server.target(), "GET", {}, "", 5));
        EXPECT_EQ(c.status(), 404);
        EXPECT_EQ(c.reason(), "Not Found");
        std::string body;
        ASSERT_TRUE(c.read_body(body));
        EXPECT_EQ(body, "line\nrest");
    }
    {
        OneShotServer server({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
        HttpConnection c;
        ASSERT_TRUE(c.request(server.target(), "GET", {}, "", 5));
        std::string body;
        EXPECT_FALSE(c.read_body(body));
        // The reply promised 10 bytes and only abc arrived, so detail keeps the partial body and
        // code holds 10 - 3 = 7.
        EXPECT_EQ(c.failure().kind, HttpFailure::Incomplete);
        EXPECT_EQ(c.failure().detail, "abc");
        EXPECT_EQ(c.failure().code, 7);
    }
    {
        OneShotServer server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"});
        HttpConnection c;
        ASSERT_TRUE(c.request(server.target(), "GET", {}, "", 5));
        // The chunk announces 5 bytes, but only ab arrives before the close.
        lines_of(c);
        EXPECT_EQ(c.failure().kind, HttpFailure::Incomplete);
    }
}

TEST(HttpClient, FailuresBeforeAndAfterTheReplyBegins) {
    {
        OneShotServer server({});
        HttpConnection c;
        // The server closes without sending a byte, so request() itself fails.
        EXPECT_FALSE(c.request(server.target(), "GET", {}, "", 5));
        EXPECT_EQ(c.failure().kind, HttpFailure::NoResponse);
    }
    {
        OneShotServer server({"SSH-2.0-x\r\n"});
        HttpConnection c;
        EXPECT_FALSE(c.request(server.target(), "GET", {}, "", 5));
        // A first line that is not an HTTP status line fails the request, and that line is kept
        // without its CRLF as detail.
        EXPECT_EQ(c.failure().kind, HttpFailure::BadStatus);
        EXPECT_EQ(c.failure().detail, "SSH-2.0-x");
    }
    {
        // A server that stalls mid-stream: the wait ends at the time limit.
        OneShotServer server({"HTTP/1.1 200 OK\r\n\r\nfirst\n"}, 0, 600);
        HttpConnection c;
        // The 0.2 limit is shorter than the 600 ms hold, so the second line must time out before
        // the server closes.
        ASSERT_TRUE(c.request(server.target(), "GET", {}, "", 0.2));
        std::string_view line;
        ASSERT_TRUE(c.next_line(line));
        EXPECT_EQ(line, "first\n");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.next_line(line));
        EXPECT_EQ(c.failure().kind, HttpFailure::Timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    {
        // A line that never ends stops at the line limit instead of taking all memory.
        OneShotServer server({"HTTP/1.1 200 OK\r\n\r\n", std::string(300000, 'x')}, 0, 200);
        HttpConnection c;
        // With a limit of 100000 bytes, a 300000-byte line with no newline fails as LineTooLong
        // instead of being buffered whole.
        c.set_line_limit(100000);
        ASSERT_TRUE(c.request(server.target(), "GET", {}, "", 5));
        std::string_view line;
        EXPECT_FALSE(c.next_line(line));
        EXPECT_EQ(c.failure().kind, HttpFailure::LineTooLong);
    }
    HttpConnection c;
    HttpTarget closed;
    {
        OneShotServer server({});
        closed = server.target();
        HttpConnection first;
        first.request(closed, "GET", {}, "", 5);
    }
    // The server's listener closed when its block ended, so connecting to that port is refused.
    EXPECT_FALSE(c.request(closed, "GET", {}, "", 5));
    EXPECT_EQ(c.failure().kind, HttpFailure::Connect);
    EXPECT_EQ(c.failure().code, ECONNREFUSED);
    HttpTarget nowhere;
    // Names under the reserved .invalid domain never resolve.
    split_http_url("http://no-such-host.invalid/", nowhere);
    EXPECT_FALSE(c.request(nowhere, "GET", {}, "", 5));
    EXPECT_EQ(c.failure().kind, HttpFailure::Resolve);
}
