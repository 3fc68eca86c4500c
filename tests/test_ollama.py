"""OllamaBackend against a loopback server that speaks Ollama's REST API."""

import inspect
import json
import os
import signal
import threading
import time

import pytest

from http_servers import json_reply, ollama_chat, ollama_lines, raw_reply, stream_reply
from velmora.backends.base import BackendAdapter, BackendInfo, GenerationConfig, ModelEntry
from velmora.backends.ollama import OllamaBackend

ERROR = "\n[Error: Ollama connection failed \u2014 "


def test_class_contract():
    assert issubclass(OllamaBackend, BackendAdapter)
    assert OllamaBackend.__doc__ == "Ollama REST API backend adapter."
    backend = OllamaBackend()
    assert backend._host == "http://localhost:11434"
    assert (backend.name, backend.is_loaded, backend._model, backend._loaded) == ("ollama", False, "", False)
    with pytest.raises(TypeError, match="Argument 'host' has incorrect type"):
        OllamaBackend(11434)
    assert str(inspect.signature(OllamaBackend.load)) == (
        "(self, /, model_ref, n_ctx=4096, n_gpu_layers=-1, n_threads=0, kv_type_k='f16', kv_type_v='f16', **kwargs)")
    with pytest.raises(TypeError, match="pull\\(\\) got an unexpected keyword argument 'force'"):
        backend.pull("m", force=True)


def test_detect_and_trailing_slashes(ollama_server):
    backend = OllamaBackend(ollama_server.url + "///")
    assert backend._host == ollama_server.url
    assert backend.detect() == BackendInfo(name="ollama", version="0.5.7", available=True,
                                           details=f"Ollama 0.5.7 at {ollama_server.url}")
    request = ollama_server.requests[-1]
    assert (request.method, request.path, request.body) == ("GET", "/api/version", b"")
    assert "Content-Type" not in request.headers


@pytest.mark.parametrize("reply", [json_reply({}), json_reply({"error": "x"}, 500, "Internal Server Error")])
def test_detect_not_running(ollama_server, closed_url, reply):
    ollama_server.replies["/api/version"] = reply
    for url in (ollama_server.url, closed_url):
        info = OllamaBackend(url).detect()
        assert (info.name, info.version, info.available) == ("ollama", "", False)
        assert info.details.startswith("Ollama not running. Install: https://")


def test_a_reply_that_is_not_json_is_raised(ollama_server):
    ollama_server.replies["/api/version"] = raw_reply(b"<html>proxy</html>", content_type="text/html")
    with pytest.raises(json.JSONDecodeError, match="Expecting value: line 1 column 1"):
        OllamaBackend(ollama_server.url).detect()
    OllamaBackend(ollama_server.url).load("m")  # load swallows it


def test_list_models(ollama_server, closed_url):
    models = OllamaBackend(ollama_server.url).list_models()
    assert models == [
        ModelEntry(name="llama3.2:3b", size_mb=4291, family="llama", quant="Q4_K_M", backend="ollama",
                   parameters_b=3.2),
        # An embedding model's size in millions does not break the listing.
        ModelEntry(name="nomic-embed-text:latest", size_mb=261, family="nomic-bert", quant="F16",
                   backend="ollama", parameters_b=0.137),
    ]
    assert OllamaBackend(closed_url).list_models() == []


@pytest.mark.parametrize("size, expected", [("7B", 7.0), ("0.5B", 0.5), ("137M", 0.137), ("1.5M", 0.0015),
                                            ("about 7", 0.0), ("", 0.0), ("B", 0.0)])
def test_parameter_sizes(ollama_server, size, expected):
    ollama_server.replies["/api/tags"] = json_reply({"models": [{"name": "m", "details": {"parameter_size": size}}]})
    assert OllamaBackend(ollama_server.url).list_models()[0].parameters_b == expected


def test_pull(ollama_server, closed_url):
    backend = OllamaBackend(ollama_server.url)
    assert backend.pull("llama3.2", progress_callback=print) == "llama3.2"
    assert ollama_server.requests[-1].json == {"name": "llama3.2", "stream": False}
    for status in ("Success", "downloading"):
        ollama_server.replies["/api/pull"] = json_reply({"status": status})
        assert backend.pull("llama3.2") == ""
    assert OllamaBackend(closed_url).pull("llama3.2") == ""


@pytest.mark.parametrize("n_ctx, num_ctx", [(8192, 2048), (1024, 1024), (4096.9, 2048)])
def test_load_warms_the_model_up(ollama_server, n_ctx, num_ctx):
    backend = OllamaBackend(ollama_server.url)
    assert backend.load("llama3.2", n_ctx=n_ctx, n_gpu_layers=10, kv_type_k="q8_0", flash_attention=True) is None
    request = ollama_server.requests[-1]
    assert request.path == "/api/generate"
    assert list(request.json) == ["model", "prompt", "options", "stream"]
    assert request.json == {"model": "llama3.2", "prompt": "hi", "options": {"num_predict": 1, "num_ctx": num_ctx},
                            "stream": False}
    assert (backend.is_loaded, backend._model, backend.stats().model_name) == (True, "llama3.2", "llama3.2")
    backend.unload()
    assert (backend.is_loaded, backend._model, backend._loaded) == (False, "", False)


def test_load_states_and_argument_checks(closed_url):
    backend = OllamaBackend(closed_url)
    backend.load("")  # the warm-up fails and the state still changes
    assert (backend._loaded, backend.is_loaded) == (True, False)
    with pytest.raises(TypeError, match="Argument 'n_ctx' has incorrect type \\(expected int, got str\\)"):
        backend.load("m", n_ctx="4096")
    with pytest.raises(TypeError, match="Argument 'model_ref' has incorrect type"):
        backend.load(None)


def test_chat(ollama_server, closed_url):
    backend = OllamaBackend(ollama_server.url)
    backend.load("llama3.2")
    messages = [{"role": "user", "content": "Hi"}]
    assert backend.chat(messages) == "Hello!"
    body = ollama_server.requests[-1].json
    assert list(body) == ["model", "messages", "stream", "options"]
    assert body == {"model": "llama3.2", "messages": messages, "stream": False,
                    "options": {"temperature": 0.7, "top_p": 0.9, "top_k": 40, "repeat_penalty": 1.1,
                                "num_predict": 512}}
    backend.chat(messages, GenerationConfig(temperature=0.1, max_tokens=5))
    assert ollama_server.requests[-1].json["options"]["temperature"] == 0.1
    assert ollama_server.requests[-1].json["options"]["num_predict"] == 5
    assert OllamaBackend(closed_url).chat(messages) == ""
    ollama_server.replies["/api/chat"] = json_reply({"error": "model not found"}, 404, "Not Found")
    assert backend.chat(messages) == ""
    ollama_server.replies["/api/chat"] = json_reply({"message": {"content": None}})
    assert backend.chat(messages) is None
    ollama_server.replies["/api/chat"] = json_reply({"message": {"content": 5}})
    with pytest.raises(TypeError, match="Expected str, got int"):
        backend.chat(messages)


def test_stream_is_lazy_and_ends_at_done(ollama_server):
    lines = ollama_lines(["Hel", "lo"], done_content="!") + [b'{"message": {"content": "after done"}}\n']
    ollama_server.replies["/api/chat"] = stream_reply(lines[:1] + [b"\n", b"not json\n"] + lines[1:])
    backend = OllamaBackend(ollama_server.url)
    backend.load("m")
    count = len(ollama_server.requests)
    pieces = backend.stream([{"role": "user", "content": "Hi"}])
    assert len(ollama_server.requests) == count
    assert list(pieces) == ["Hel", "lo", "!"]
    assert ollama_server.requests[-1].json["stream"] is True


def test_stream_failures_end_with_one_error_piece(ollama_server, closed_url):
    messages = [{"role": "user", "content": "Hi"}]
    assert list(OllamaBackend(closed_url).stream(messages)) == [
        ERROR + "URLError: <urlopen error [Errno 111] Connection refused>]"]
    ollama_server.replies["/api/chat"] = json_reply({"error": "model 'x' not found"}, 404, "Not Found")
    assert list(OllamaBackend(ollama_server.url).stream(messages)) == [ERROR + "HTTPError: HTTP Error 404: Not Found]"]
    # A line that is not UTF-8 is not skipped: after the pieces so far comes the host's decoding error.
    bad = b'{"message": {"content": "caf\xe9"}}\n'
    ollama_server.replies["/api/chat"] = stream_reply(ollama_lines(["a"])[:1] + [bad])
    try:
        bad.decode("utf-8")
    except UnicodeDecodeError as e:
        expected = f"UnicodeDecodeError: {e}"
    assert list(OllamaBackend(ollama_server.url).stream(messages)) == ["a", ERROR + expected + "]"]
    # An object of another shape: the host's own lookup error.
    ollama_server.replies["/api/chat"] = stream_reply([b'{"message": "text"}\n'])
    assert list(OllamaBackend(ollama_server.url).stream(messages)) == [
        ERROR + "AttributeError: 'str' object has no attribute 'get']"]


def test_stream_raises_what_cannot_be_sent(ollama_server):
    pieces = OllamaBackend(ollama_server.url).stream([{"role": "user", "content": object()}])
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        next(pieces)


def test_stream_pieces_with_escapes_and_non_ascii(ollama_server):
    texts = ["caf\u00e9 ", "\U0001F600", "\ud800 lone", 'quote " and \\ and \n']
    ollama_server.replies["/api/chat"] = ollama_chat(texts)
    assert list(OllamaBackend(ollama_server.url).stream([])) == texts


def test_internal_request(ollama_server, closed_url):
    backend = OllamaBackend(ollama_server.url)
    assert backend._request("/api/version") == {"version": "0.5.7"}
    assert OllamaBackend(closed_url)._request("/api/version") is None
    response = backend._request("/api/chat", {"model": "m", "messages": [], "stream": True}, stream=True)
    with response:
        assert b'"done": true' in response.read()


def test_ctrl_c_ends_a_stalled_stream_at_once(ollama_server):
    # An interrupt while waiting for the server is not held back until the 300-second limit,
    # and is not turned into an error piece.
    # The silence lasts far beyond the interrupt, even on a busy machine.
    ollama_server.replies["/api/chat"] = stream_reply(ollama_lines(["a"])[:1], stall_after=60)
    pieces = OllamaBackend(ollama_server.url).stream([])
    assert next(pieces) == "a"
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        next(pieces)
    assert time.monotonic() - start < 3
