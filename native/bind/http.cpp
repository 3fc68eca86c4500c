// HTTP requests as the host's urllib.request.urlopen makes them (see http.h).
#include "bind/http.h"

#include <nanobind/stl/string.h>

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "bind/errors.h"
#include "bind/host.h"
#include "core/http_client.h"

namespace velmora::bind {
using namespace nb::literals;

namespace {

// This is the longest reply line accepted: 64 << 20 is 67,108,864 bytes (64 MiB). The LineTooLong
// message quotes it.
constexpr size_t kLineLimit = 64u << 20;
// An error reply's body is kept for HTTPError.read() up to this size.
constexpr size_t kErrorBodyLimit = 1u << 20;

bool is_redirect(int status) {
    // These statuses are handed to the host to follow. Any other status outside 200-299 becomes an
    // HTTPError below.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

nb::object builtin(const char *name) { return import_module("builtins").attr(name); }

// The host's OSError constructor maps the errno to its subclass; for example, ECONNREFUSED gives
// ConnectionRefusedError.
nb::object os_error(int err) { return builtin("OSError")(err, std::strerror(err)); }

nb::object timed_out() { return builtin("TimeoutError")("timed out"); }

[[noreturn]] void raise_object(nb::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    raise_pending();
}

nb::bytes bytes_of(std::string_view data) { return nb::bytes(data.data(), data.size()); }

}  // namespace

HttpReply::HttpReply(nb::handle url, const char *method, nb::handle body, const core::HttpHeaders &headers,
                     double timeout_seconds) {
    core::HttpTarget target;
    Py_ssize_t size = 0;
    // A url that is not a str, or that fails UTF-8 encoding, gives null here. The encoding error
    // is cleared, and urllib's path reports any error itself.
    const char *utf8 = PyUnicode_Check(url.ptr()) ? PyUnicode_AsUTF8AndSize(url.ptr(), &size) : nullptr;
    if (!utf8) PyErr_Clear();
    // A proxy named in the environment is the host's business, as is every address the
    // native client does not serve exactly as the host would.
    const bool native = utf8 && core::split_http_url(std::string_view(utf8, size), target) &&
                        !truthy(import_module("urllib.request").attr("getproxies")().attr("get")("http"));
    // The native client is used only when url is a str, split_http_url accepts it, and
    // getproxies() has no "http" entry.
    if (!native) {
        open_with_host(url, method, body, headers, timeout_seconds);
        return;
    }
    // body must be bytes. payload borrows its buffer, which the caller's handle keeps alive
    // throughout the request.
    const std::string_view payload = body.is_valid() ? std::string_view(PyBytes_AsString(body.ptr()),
                                                                        PyBytes_Size(body.ptr()))
                                                     : std::string_view();
    // The request asks for an uncompressed body. The caller's headers follow and are sent as
    // given.
    core::HttpHeaders sent{{"Accept-Encoding", "identity"}};
    sent.insert(sent.end(), headers.begin(), headers.end());
    if (body.is_valid()) sent.emplace_back("Content-Length", std::to_string(payload.size()));
    // The User-Agent value is built as "Python-urllib/" plus urllib.request.__version__, so it
    // reads like the host's own.
    sent.emplace_back("User-Agent",
                      "Python-urllib/" + to_text(import_module("urllib.request").attr("__version__")));
    sent.emplace_back("Connection", "close");

    native_ = std::make_unique<core::HttpConnection>();
    native_->set_line_limit(kLineLimit);
    // A signal (Ctrl-C) ends a wait as it ends the host's own socket waits: its handler runs,
    // and the exception it raises stays pending for raise_failure.
    native_->set_interrupt_check([] {
        // The check runs while the lock is released below, so it reacquires the lock first. A true
        // result means a signal handler raised an exception.
        nb::gil_scoped_acquire held;
        return PyErr_CheckSignals() < 0;
    });
    bool sent_ok;
    {
        // Releasing the lock lets other host threads run during network waits. No host object is
        // touched inside this block.
        nb::gil_scoped_release unlocked;
        sent_ok = native_->request(target, method, sent, payload, timeout_seconds);
    }
    if (!sent_ok) {
        const auto kind = native_->failure().kind;
        // Failures before any reply (resolve, connect, connect timeout, send) are later wrapped in
        // URLError. Failures after that are raised unwrapped.
        raise_failure(kind == core::HttpFailure::Resolve || kind == core::HttpFailure::Connect ||
                      kind == core::HttpFailure::ConnectTimeout || kind == core::HttpFailure::Send);
    }
    const int status = native_->status();
    if (status >= 200 && status < 300) return;
    if (is_redirect(status)) {
        // The host follows redirects by its own rules (and refuses some): let it.
        native_.reset();
        open_with_host(url, method, body, headers, timeout_seconds);
        return;
    }
    std::string error_body;
    {
        nb::gil_scoped_release unlocked;
        // Only the first kErrorBodyLimit bytes (1 MiB) of an error body are kept, and they are
        // read without the host lock.
        native_->read_body_prefix(error_body, kErrorBodyLimit);
    }
    nb::object io = import_module("io");
    // The raw head goes through http.client.parse_headers, so HTTPError.headers is the host's own
    // message object.
    nb::object header_lines = io.attr("BytesIO")(bytes_of(native_->head()));
    nb::object parsed_headers = import_module("http.client").attr("parse_headers")(header_lines);
    // HTTPError takes url, code, reason, headers and a file object; the buffered body serves as
    // the file that HTTPError.read() reads.
    nb::object error = import_module("urllib.error")
                           .attr("HTTPError")(url, status, nb::str(native_->reason().c_str()), parsed_headers,
                                              io.attr("BytesIO")(bytes_of(error_body)));
    native_.reset();
    raise_object(error);
}

HttpReply::~HttpReply() {
    if (response_.is_valid()) {
        PyObject *type, *value, *traceback;
        // The destructor can run while an error is pending, for example while unwinding from
        // raise_object. That error is set aside and close's own failure is discarded, so the
        // original error survives.
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *done = PyObject_CallMethod(response_.ptr(), "close", nullptr);
        if (!done) PyErr_Clear();
        Py_XDECREF(done);
        PyErr_Restore(type, value, traceback);
    }
}

void HttpReply::open_with_host(nb::handle url, const char *method, nb::handle body,
                               const core::HttpHeaders &headers, double timeout_seconds) {
    response_ = host_urlopen(url, nb::str(method), body, headers, timeout_seconds);
}

nb::object host_urlopen(nb::handle url, nb::handle method, nb::handle body, const core::HttpHeaders &headers,
                        double timeout_seconds) {
    nb::object request_module = import_module("urllib.request");
    nb::dict header_map;
    for (const auto &[name, value] : headers) header_map[nb::str(name.c_str())] = nb::str(value.c_str());
    // A null body becomes data=None, so urllib sends no body.
    nb::object request = request_module.attr("Request")(url, "data"_a = body.is_valid() ? nb::borrow(body) : nb::none(),
                                                        "headers"_a = header_map, "method"_a = method);
    return request_module.attr("urlopen")(request, "timeout"_a = timeout_seconds);
}

void HttpReply::raise_failure(bool sending) {
    const core::HttpFailure &f = native_->failure();
    // The signal handler's exception is already pending from the interrupt check, so it is raised
    // as it stands.
    if (f.kind == core::HttpFailure::Interrupted) {
        native_.reset();
        raise_pending();
    }
    nb::object http_client = import_module("http.client");
    nb::object error;
    switch (f.kind) {
        case core::HttpFailure::Resolve:
            // A negative code carries an errno; for example, -111 gives OSError(111). Any other
            // code is a getaddrinfo result, raised as socket.gaierror with gai_strerror's text.
            error = f.code < 0 ? os_error(-f.code)
                               : import_module("socket").attr("gaierror")(f.code, gai_strerror(f.code));
            break;
        case core::HttpFailure::ConnectTimeout:
        case core::HttpFailure::Timeout:
            error = timed_out();
            break;
        case core::HttpFailure::NoResponse:
            error = http_client.attr("RemoteDisconnected")("Remote end closed connection without response");
            break;
        case core::HttpFailure::BadStatus:
            error = http_client.attr("BadStatusLine")(nb::str(f.detail.c_str()));
            break;
        case core::HttpFailure::BadHead:
            error = http_client.attr("HTTPException")(nb::str(f.detail.c_str()));
            break;
        case core::HttpFailure::Incomplete:
            // IncompleteRead gets the partial bytes and the expected length, or None when code is
            // zero.
            error = http_client.attr("IncompleteRead")(bytes_of(f.detail),
                                                       f.code ? nb::object(nb::int_(f.code)) : nb::none());
            break;
        case core::HttpFailure::LineTooLong:
            error = http_client.attr("HTTPException")("got more than " + std::to_string(kLineLimit) +
                                                      " bytes when reading a line of the reply");
            break;
        default:
            error = os_error(f.code);
            break;
    }
    // f refers into native_, so the connection is reset only after error has been built from it.
    native_.reset();
    if (sending) error = import_module("urllib.error").attr("URLError")(error);
    raise_object(error);
}

nb::bytes HttpReply::read() {
    // On the host path, urllib's response reads the body.
    if (!native_) return nb::borrow<nb::bytes>(response_.attr("read")());
    std::string body;
    bool ok;
    {
        nb::gil_scoped_release unlocked;
        ok = native_->read_body(body);
    }
    if (!ok) raise_failure(false);
    return bytes_of(body);
}

bool HttpReply::next_line(std::string_view &line) {
    if (!native_) {
        // line_ keeps the bytes object alive, because the returned view points into its buffer
        // until the next call.
        line_ = response_.attr("readline")();
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(line_.ptr(), &data, &size) < 0) raise_pending();
        line = std::string_view(data, size);
        // An empty readline result marks the end of the body.
        return size > 0;
    }
    // A line already received needs no wait, and so no release of the host's lock.
    if (native_->buffered_line(line)) return true;
    bool ok;
    {
        nb::gil_scoped_release unlocked;
        ok = native_->next_line(line);
    }
    // A false result with failure kind None is the normal end of the body, so it is returned
    // rather than raised.
    if (!ok && native_->failure().kind != core::HttpFailure::None) raise_failure(false);
    return ok;
}

nb::object effective_config(nb::handle module, nb::handle config) {
    // A null, None or falsy config falls back to a fresh GenerationConfig.
    if (config.is_valid() && !config.is_none() && truthy(config)) return nb::borrow(config);
    return module.attr("GenerationConfig")();
}

nb::bytes json_body(nb::handle value) {
    nb::object text = import_module("json").attr("dumps")(value);
    return nb::borrow<nb::bytes>(text.attr("encode")("utf-8"));
}

nb::object fetch_json(nb::handle url, const char *method, nb::handle body, const core::HttpHeaders &headers,
                      double timeout_seconds) {
    // The temporary HttpReply is destroyed at the end of this statement, after read, which closes
    // the host response on that path.
    nb::bytes raw = HttpReply(url, method, body, headers, timeout_seconds).read();
    return import_module("json").attr("loads")(raw.attr("decode")("utf-8"));
}

}  // namespace velmora::bind
