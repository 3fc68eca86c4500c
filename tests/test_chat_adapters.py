"""`velmora chat` through the backend adapters and `velmora backends`, against small real HTTP
servers on 127.0.0.1 that speak Ollama's REST API (one JSON object per line) and the
OpenAI-compatible API (server-sent events), with the command run as a real child process."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from velmora.commands._shared import terminal_safe

SERVER_BACKENDS = ["ollama", "lmstudio", "vllm", "remote"]
MODELS = ["org/first-model", "second-model"]
# A reply with a terminal escape sequence in it: it must be shown escaped.
PIECES = ["Hel", "lo \x1b[31m", "red", "\x1b[0m, world", "\n", "again"]
REPLY = "".join(PIECES)


def adapter_module(backend):
    return pytest.importorskip(f"velmora.backends.{backend}", reason=f"the {backend} adapter is not built")


class FakeServer(ThreadingHTTPServer):
    """Records every request; streams PIECES; with `stall` set it sends one piece, then waits
    until the client goes away and notes that in `client_left`."""

    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.requests = []
        self.stall = False
        self.client_left = threading.Event()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def chats(self):
        return [body for path, headers, body in self.requests if path in ("/v1/chat/completions", "/api/chat")]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer(None)

    def do_POST(self):
        self.answer(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))

    def answer(self, body):
        self.server.requests.append((self.path, dict(self.headers), body))
        self.route(body)

    def send_json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_stream(self, content_type, lines):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.end_headers()
        for number, line in enumerate(lines):
            self.wfile.write(line.encode())
            self.wfile.flush()
            if self.server.stall and number == 2:
                self.connection.settimeout(60)
                if self.connection.recv(1) == b"":
                    self.server.client_left.set()
                return


class OpenAIHandler(Handler):
    def route(self, body):
        if self.path == "/v1/models":
            return self.send_json({"object": "list", "data": [{"id": name, "object": "model"} for name in MODELS]})
        if body["model"] not in MODELS:
            return self.send_json({"error": {"message": f"model '{body['model']}' not found", "code": 404}}, 404)
        if not body["stream"]:
            return self.send_json({"choices": [{"message": {"role": "assistant", "content": REPLY}}]})
        chunks = [{"choices": [{"delta": {"role": "assistant"}}]}] + [
            {"choices": [{"delta": {"content": piece}}]} for piece in PIECES] + [{"choices": [{"delta": {}}]}]
        self.send_stream("text/event-stream",
                         [": keep-alive\n\n"] + [f"data: {json.dumps(chunk)}\n\n" for chunk in chunks] + ["data: [DONE]\n\n"])


class OllamaHandler(Handler):
    def route(self, body):
        if self.path == "/api/version":
            return self.send_json({"version": "0.9.1"})
        if self.path == "/api/tags":
            return self.send_json({"models": [{"name": name, "size": 1 << 30, "details": {"parameter_size": "1B"}}
                                              for name in MODELS]})
        if body["model"] not in MODELS:
            return self.send_json({"error": f"model \"{body['model']}\" not found, try pulling it first"}, 404)
        if self.path == "/api/generate":
            return self.send_json({"model": body["model"], "response": "h", "done": True})
        lines = [{"message": {"role": "assistant", "content": piece}, "done": False} for piece in PIECES]
        lines.append({"message": {"role": "assistant", "content": ""}, "done": True})
        self.send_stream("application/x-ndjson", [json.dumps(line) + "\n" for line in lines])


@pytest.fixture(params=SERVER_BACKENDS)
def backend(request):
    """A server backend with a fake server of its protocol running."""
    adapter_module(request.param)
    server = FakeServer(OllamaHandler if request.param == "ollama" else OpenAIHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield request.param, server
    server.shutdown()
    server.server_close()


def velmora(bin_dir, *args, stdin=""):
    # PATH is bin_dir alone: no lms or vllm tool unless a test writes one.
    env = {**os.environ, "PATH": str(bin_dir), "HOME": str(bin_dir)}
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, args)], input=stdin, capture_output=True,
                          text=True, env=env, timeout=120)


def sent_settings(backend, body):
    if backend == "ollama":
        return body["options"]["num_predict"], body["options"]["temperature"]
    return body["max_tokens"], body["temperature"]


def test_a_session_streams_each_reply_and_keeps_the_conversation(bin_dir, backend):
    name, server = backend
    done = velmora(bin_dir, "chat", "--backend", name, "--host", server.url + "/", "org/first-model",
                   "--system", "be brief", "--max-tokens", 7, "--temperature", 0, stdin="hello\nand then?\n\nunread\n")
    assert (done.returncode, done.stderr) == (0, "")
    shown = terminal_safe(REPLY)
    assert "\x1b" not in done.stdout and shown != REPLY
    assert done.stdout == f"{shown}\n{shown}\n"
    first, second = server.chats()
    assert second["model"] == "org/first-model" and second["stream"] is True
    assert second["messages"] == [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": "hello"},
        {"role": "assistant", "content": REPLY},
        {"role": "user", "content": "and then?"},
    ]
    assert sent_settings(name, second) == (7, 0.0)


def test_without_a_model_the_first_listed_is_used(bin_dir, backend):
    name, server = backend
    done = velmora(bin_dir, "chat", "--backend", name, "--host", server.url, "-p", "hi")
    assert (done.returncode, done.stdout) == (0, terminal_safe(REPLY) + "\n")
    assert done.stderr == f"Using org/first-model, the first model {name} at {server.url} lists.\n"
    assert server.chats()[0]["model"] == "org/first-model"


def test_an_unknown_model_is_one_line_with_the_servers_reason(bin_dir, backend):
    name, server = backend
    if name == "vllm":
        pytest.skip("the vLLM adapter starts a server for a model the running one does not list")
    done = velmora(bin_dir, "chat", "--backend", name, "--host", server.url, "no-such-model", "-p", "hi")
    assert (done.returncode, done.stdout) == (1, "")
    reason = ("does the server have the model 'no-such-model'?" if name == "ollama"
              else "model 'no-such-model' not found")
    assert done.stderr == f"velmora chat: error: {name} at {server.url}: HTTP Error 404: Not Found ({reason})\n"


@pytest.mark.parametrize("name", SERVER_BACKENDS)
def test_a_server_that_is_not_there_is_one_line(bin_dir, name):
    adapter_module(name)
    with socket.socket() as probe:  # a port that was free a moment ago: nothing listens there
        probe.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{probe.getsockname()[1]}"
    done = velmora(bin_dir, "chat", "--backend", name, "--host", url, "some-model", "-p", "hi")
    assert (done.returncode, done.stdout) == (1, "")
    expected = ("vllm at {url}: RuntimeError: vLLM CLI not found. pip install vllm" if name == "vllm"
                else "cannot reach {name} at {url}: [Errno 111] Connection refused")
    assert done.stderr == "velmora chat: error: " + expected.format(name=name, url=url) + "\n"


def test_the_remote_key_is_sent_as_a_bearer_token(bin_dir):
    adapter_module("remote")
    server = FakeServer(OpenAIHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        done = velmora(bin_dir, "chat", "--backend", "remote", "--host", server.url, "--api-key", "sk-1", "-p", "hi")
        assert done.returncode == 0
        assert [headers.get("Authorization") for _, headers, _ in server.requests] == ["Bearer sk-1", "Bearer sk-1"]
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("name", ["ollama", "remote"])
def test_ctrl_c_during_a_reply_closes_the_stream_and_the_session_goes_on(bin_dir, name):
    adapter_module(name)
    server = FakeServer(OllamaHandler if name == "ollama" else OpenAIHandler)
    server.stall = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = {**os.environ, "PATH": str(bin_dir)}
    child = subprocess.Popen(
        [sys.executable, "-m", "velmora", "chat", "--backend", name, "--host", server.url, "second-model"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        child.stdin.write(b"hello\n")
        child.stdin.flush()
        assert os.read(child.stdout.fileno(), 3) == PIECES[0].encode()
        child.send_signal(signal.SIGINT)
        assert server.client_left.wait(30)
        server.stall = False
        out, err = child.communicate(b"more\n", timeout=60)
    finally:
        child.kill()
        server.shutdown()
        server.server_close()
    assert child.returncode == 0
    assert err == b"(reply stopped; the chat goes on)\n"
    assert out.decode() == "\n" + terminal_safe(REPLY) + "\n"
    assert server.chats()[1]["messages"] == [
        {"role": "user", "content": "hello"},
        {"role": "assistant", "content": PIECES[0]},
        {"role": "user", "content": "more"},
    ]


# velmora backends


def write_tool(bin_dir, name, script):
    tool = bin_dir / name
    tool.write_text("#!/bin/sh\n" + script)
    tool.chmod(0o755)
    return tool


def test_backends_lists_every_adapter_in_aligned_columns(bin_dir):
    for name in SERVER_BACKENDS:
        adapter_module(name)
    write_tool(bin_dir, "lms", "printf 'lms \\033[31mv0.3\\033[0m\\n'\n")
    done = velmora(bin_dir, "backends")
    assert (done.returncode, done.stderr) == (0, "")
    header, *rows = done.stdout.splitlines()
    assert header.split() == ["BACKEND", "AVAILABLE", "VERSION", "DETAILS"]
    assert [row.split()[0] for row in rows] == ["ollama", "lmstudio", "vllm", "remote", "huggingface"]
    columns = [header.index(title) for title in ("AVAILABLE", "VERSION", "DETAILS")]
    for row in rows:
        assert all(row[column - 2:column] == "  " and row[column] != " " for column in columns[:1])
    lmstudio = rows[1]
    assert lmstudio[columns[0]:].startswith("yes") and "\x1b" not in lmstudio
    assert lmstudio[columns[1]:].startswith("lms \\x1b[31mv0.3\\x1b[0m")


def test_a_detection_that_fails_shows_its_error_in_its_own_row(bin_dir):
    for name in SERVER_BACKENDS:
        adapter_module(name)
    (bin_dir / "lms").write_text("#!/bin/sh\n")  # there but not executable: lms cannot be started
    done = velmora(bin_dir, "backends")
    assert done.returncode == 0
    rows = {row.split()[0]: row.split(None, 2) for row in done.stdout.splitlines()[1:]}
    assert rows["lmstudio"][1:] == ["error", "PermissionError: [Errno 13] Permission denied: 'lms'"]
    assert rows["vllm"][1:] == ["no", "pip install vllm"] or rows["vllm"][1] == "yes"
    assert rows["ollama"][1] == "no" and rows["remote"][1] in ("no", "yes")

    records = json.loads(velmora(bin_dir, "backends", "--json").stdout)
    assert records["schema_version"] == 1
    lmstudio = records["backends"][1]
    assert lmstudio == {"name": "lmstudio", "version": "", "available": False, "details": "", "models_count": 0,
                        "error": "PermissionError: [Errno 13] Permission denied: 'lms'"}
    assert [record["name"] for record in records["backends"]] == ["ollama", "lmstudio", "vllm", "remote", "huggingface"]
    assert all(record["error"] is None for record in records["backends"] if record["name"] != "lmstudio")
