"""Streaming through the backend adapters against the clients a Python user would write or
pick, measured in the same run against the same local server:

- OpenAI-compatible server-sent events: RemoteBackend.stream against (a) a plain-Python
  client (urllib, a loop over the reply's lines, json.loads per "data: " line) and (b) the
  `openai` package's client (the version pinned below, installed by this benchmark when missing);
- Ollama's one-object-per-line stream: OllamaBackend.stream against (a) the same plain
  client reading one JSON object per line.

The server runs in its own process and sends one reply of N small chunks (100,000 by
default; each event in its own HTTP chunk, as a streaming server flushes them, or with
--framing close one body that ends when the server closes the connection). Two
figures per client: the time to consume the whole reply (best of --repeat runs), and the
time to the first piece of a short reply (median of 50 requests).

Usage: python bench/bench_adapters.py [--chunks N] [--repeat N] [--framing chunked|close]
"""

import argparse
import json
import statistics
import subprocess
import sys
import time
import urllib.request

from velmora.backends.ollama import OllamaBackend
from velmora.backends.remote import RemoteBackend

OPENAI_VERSION = "3.51.0"
MESSAGES = [{"role": "user", "content": "Hello"}]

# The server: pre-renders both replies, then answers every request with the one its path asks for.
SERVER = r"""
import json, socket, sys, threading
n, framing = int(sys.argv[1]), sys.argv[2]
def chunked(events):
    if framing == "close":
        return b"".join(events)
    return b"".join(b"%x\r\n%s\r\n" % (len(e), e) for e in events) + b"0\r\n\r\n"
def sse(count):
    events = [b'data: ' + json.dumps({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
              "choices": [{"index": 0, "delta": {"content": "tok%d " % i}, "finish_reason": None}]}).encode()
              + b"\n\n" for i in range(count)]
    return chunked(events + [b"data: [DONE]\n\n"])
def ndjson(count):
    events = [json.dumps({"model": "m", "created_at": "2024-01-01T00:00:00Z",
              "message": {"role": "assistant", "content": "tok%d " % i}, "done": False}).encode() + b"\n"
              for i in range(count)]
    return chunked(events + [b'{"model": "m", "message": {"role": "assistant", "content": ""}, "done": true}\n'])
replies = {}
for path, make, ctype in (("/v1/chat/completions", sse, "text/event-stream"), ("/api/chat", ndjson, "application/x-ndjson")):
    encoding = "Transfer-Encoding: chunked\r\n" if framing == "chunked" else ""
    head = ("HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%s\r\n" % (ctype, encoding)).encode()
    replies[path] = (head + make(n), head + make(3))
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
def serve(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += conn.recv(65536)
    path = head.split(b" ")[1].decode()
    long, short = replies[path]
    request = json.loads(body)
    wanted = request.get("max_tokens", request.get("options", {}).get("num_predict"))
    conn.sendall(short if wanted == 3 else long)
    conn.close()
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


def plain_sse(url, body):
    request = urllib.request.Request(url + "/v1/chat/completions", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=120) as response:
        for line in response:
            text = line.decode("utf-8").strip()
            if not text.startswith("data: ") or text == "data: [DONE]":
                continue
            try:
                data = json.loads(text[6:])
            except json.JSONDecodeError:
                continue
            content = data["choices"][0].get("delta", {}).get("content", "")
            if content:
                yield content


def plain_ndjson(url, body):
    request = urllib.request.Request(url + "/api/chat", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=300) as response:
        for line in response:
            if not line.strip():
                continue
            try:
                data = json.loads(line.decode("utf-8"))
            except json.JSONDecodeError:
                continue
            content = data.get("message", {}).get("content", "")
            if content:
                yield content
            if data.get("done"):
                break


def openai_client(url):
    """The `openai` package's streaming client, installed first (the pinned version) when this
    environment lacks it; None when it cannot be installed."""
    try:
        import openai
    except ImportError:
        done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", f"openai=={OPENAI_VERSION}"])
        if done.returncode != 0:
            return None
        import openai
    client = openai.OpenAI(base_url=url + "/v1", api_key="none", max_retries=0)

    def run(max_tokens):
        for chunk in client.chat.completions.create(model="m", messages=MESSAGES, max_tokens=max_tokens,
                                                    stream=True):
            if chunk.choices and chunk.choices[0].delta.content:
                yield chunk.choices[0].delta.content

    run.version = openai.__version__
    return run


def consume(pieces):
    count = 0
    for _ in pieces:
        count += 1
    return count


def whole(make, expected, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        count = consume(make())
        best = min(best, time.perf_counter() - start)
        assert count == expected, (count, expected)
    return best


def first_piece(make, rounds=50):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        pieces = make()
        next(iter(pieces))
        times.append(time.perf_counter() - start)
        consume(pieces)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chunks", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--framing", choices=("chunked", "close"), default="chunked",
                        help="each event in its own HTTP chunk, or one body that ends when the server closes")
    args = parser.parse_args()

    server = subprocess.Popen([sys.executable, "-c", SERVER, str(args.chunks), args.framing], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}"
        n = args.chunks
        remote = RemoteBackend(url)
        remote.load("m")
        ollama = OllamaBackend(url)
        ollama._model = "m"
        from velmora.backends.base import GenerationConfig
        short = GenerationConfig(max_tokens=3)
        sse_body = {"model": "m", "messages": MESSAGES, "max_tokens": 512, "temperature": 0.7, "stream": True}
        nd_body = {"model": "m", "messages": MESSAGES, "stream": True, "options": {"num_predict": 512}}
        rows = [
            ("SSE", "RemoteBackend.stream", lambda: remote.stream(MESSAGES), lambda: remote.stream(MESSAGES, short)),
            ("SSE", "plain Python (urllib + json.loads)", lambda: plain_sse(url, sse_body),
             lambda: plain_sse(url, {**sse_body, "max_tokens": 3})),
        ]
        client = openai_client(url)
        if client:
            rows.append(("SSE", f"openai {client.version}", lambda: client(512), lambda: client(3)))
        else:
            print(f"(openai {OPENAI_VERSION} could not be installed: no column for it)")
        rows += [
            ("NDJSON", "OllamaBackend.stream", lambda: ollama.stream(MESSAGES), lambda: ollama.stream(MESSAGES, short)),
            ("NDJSON", "plain Python (urllib + json.loads)", lambda: plain_ndjson(url, nd_body),
             lambda: plain_ndjson(url, {**nd_body, "options": {"num_predict": 3}})),
        ]
        results = {}
        print(f"{n:,} chunks per reply ({args.framing} framing), best of {args.repeat}; "
              "first piece: median of 50 short replies")
        for protocol, label, make_long, make_short in rows:
            total = whole(make_long, n, args.repeat)
            first = first_piece(make_short)
            results[(protocol, label)] = (total, first)
            print(f"  {protocol:6} {label:38} {total * 1e3:9.1f} ms  {total / n * 1e6:6.2f} us/chunk  "
                  f"first piece {first * 1e3:6.2f} ms")
        print("Ratios (baseline time / adapter time; above 1: the adapter is faster):")
        for protocol, adapter in (("SSE", "RemoteBackend.stream"), ("NDJSON", "OllamaBackend.stream")):
            mine = results[(protocol, adapter)]
            for (p, label), theirs in results.items():
                if p == protocol and label != adapter:
                    print(f"  {adapter} vs {label}: whole reply {theirs[0] / mine[0]:.2f}x, "
                          f"first piece {theirs[1] / mine[1]:.2f}x")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
