"""VLLMBackend: detection by the `vllm` tool, the package or the server; a server started as
a real child process (talkative, found serving early, stopped and reaped by unload)."""

import os
import sys
import time
import types

import pytest

from http_servers import free_port, json_reply
from velmora.backends.base import BackendInfo, ModelEntry
from velmora.backends.vllm import VLLMBackend

# A stand-in `vllm serve`: writes far more than a pipe holds to both streams, then serves
# the model list on its port; the environment variable SERVE_DELAY delays the serving.
SERVE = """
import http.server, json, os, time
if sys.argv[1] == "serve":
    for _ in range(64):
        sys.stdout.write("x" * 8192 + "\\n"); sys.stderr.write("y" * 8192 + "\\n")
    sys.stdout.flush(); sys.stderr.flush()
    time.sleep(float(os.environ.get("SERVE_DELAY", "0")))
    model, port = sys.argv[2], int(sys.argv[sys.argv.index("--port") + 1])
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = json.dumps({"data": [{"id": model}]}).encode()
            self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
            self.wfile.write(body)
        def log_message(self, *a):
            sys.stderr.write("request\\n")
    http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
"""


def gone(pid):
    """True once the process no longer exists, not even as a zombie."""
    return not os.path.exists(f"/proc/{pid}")


def test_detect(fake_tool, openai_server, closed_url, monkeypatch):
    fake_tool("vllm", "print('0.6.3')")
    info = VLLMBackend(openai_server.url).detect()
    assert info == BackendInfo(name="vllm", version="0.6.3", available=True, models_count=2,
                               details=f"vLLM server at {openai_server.url}")
    assert fake_tool.calls("vllm") == [["--version"]]
    assert VLLMBackend(closed_url).detect() == BackendInfo(
        name="vllm", version="0.6.3", available=True, details="vLLM installed (server not running)")
    fake_tool("vllm", "")
    assert VLLMBackend(closed_url).detect().version == "installed"


def test_detect_without_the_tool(bin_dir, closed_url, monkeypatch):
    monkeypatch.setitem(sys.modules, "vllm", None)
    assert VLLMBackend(closed_url).detect() == BackendInfo(
        name="vllm", version="", available=False, details="pip install vllm")
    monkeypatch.setitem(sys.modules, "vllm", types.SimpleNamespace(__version__="0.7.0"))
    assert VLLMBackend(closed_url).detect().version == "0.7.0"
    monkeypatch.setitem(sys.modules, "vllm", types.SimpleNamespace())
    assert VLLMBackend(closed_url).detect().version == "installed"


def test_list_models(openai_server, closed_url):
    assert VLLMBackend(openai_server.url).list_models() == [
        ModelEntry(name="org/Model-7B-Instruct-GGUF", backend="vllm"), ModelEntry(name="other", backend="vllm")]
    assert VLLMBackend(closed_url).list_models() == []
    openai_server.replies["/v1/models"] = json_reply([1, 2])
    assert VLLMBackend(openai_server.url).list_models() == []


def test_load_of_a_served_model_starts_nothing(fake_tool, openai_server):
    fake_tool("vllm")
    backend = VLLMBackend(openai_server.url)
    backend.load("Model-7B", n_ctx=2048, dtype="half")
    assert (backend.is_loaded, backend._model, backend._process) == (True, "Model-7B", None)
    assert fake_tool.calls("vllm") == []
    backend.unload()
    assert (backend.is_loaded, backend._model) == (False, "")


def test_load_starts_a_talkative_server_and_unload_reaps_it(fake_tool):
    fake_tool("vllm", SERVE)
    port = free_port()
    backend = VLLMBackend(f"http://127.0.0.1:{port}")
    name = "org/my model; echo $HOME"
    start = time.monotonic()
    backend.load(name, n_ctx=8192)
    assert time.monotonic() - start < 8  # back as soon as the server lists the model
    assert fake_tool.calls("vllm") == [["serve", name, "--max-model-len", "8192", "--port", str(port)]]
    process = backend._process
    assert process.poll() is None
    assert [m.name for m in backend.list_models()] == [name]
    backend.load("other")  # not served by the running child: that one is stopped first
    assert gone(process.pid)
    process = backend._process
    backend.unload()
    assert backend._process is None and backend._model == ""
    assert gone(process.pid)


def test_load_waits_no_longer_than_ten_seconds(fake_tool, monkeypatch):
    fake_tool("vllm", SERVE)
    monkeypatch.setenv("SERVE_DELAY", "30")
    backend = VLLMBackend(f"http://127.0.0.1:{free_port()}")
    start = time.monotonic()
    backend.load("m")
    assert 9.5 < time.monotonic() - start < 13
    process = backend._process
    backend.unload()
    assert gone(process.pid)


def test_load_port_and_missing_tool(fake_tool, bin_dir):
    with pytest.raises(RuntimeError, match="^vLLM CLI not found. pip install vllm$"):
        VLLMBackend("http://127.0.0.1:9").load("m")
    fake_tool("vllm", "sys.exit(0)")
    backend = VLLMBackend("http://localhost")
    backend.load("m", n_ctx=1024)
    assert fake_tool.calls("vllm")[0] == ["serve", "m", "--max-model-len", "1024", "--port", "//localhost"]
    backend.unload()
    with pytest.raises(TypeError, match="Argument 'n_ctx' has incorrect type"):
        backend.load("m", n_ctx="1")
