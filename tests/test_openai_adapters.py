"""The OpenAI-compatible protocol as LMStudioBackend, VLLMBackend and RemoteBackend speak it,
against a loopback server: model list, chat, and streamed chat with its edge cases."""

import json
import urllib.error
from http.client import HTTPException

import pytest

from http_servers import json_reply, openai_chat, raw_reply, sse_chunk, sse_lines, stream_reply
from velmora.backends.base import BackendAdapter, GenerationConfig
from velmora.backends.lmstudio import LMStudioBackend
from velmora.backends.remote import RemoteBackend
from velmora.backends.vllm import VLLMBackend

ADAPTERS = [LMStudioBackend, VLLMBackend, RemoteBackend]
MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi \u00e9"}]


def loaded(cls, url, model="m", **kwargs):
    backend = cls(url, **kwargs)
    backend._model = model
    return backend


@pytest.mark.parametrize("cls, name, port, doc", [
    (LMStudioBackend, "lmstudio", 1234, "LM Studio backend via REST API or lms CLI."),
    (VLLMBackend, "vllm", 8000, "vLLM inference backend via OpenAI-compatible API."),
    (RemoteBackend, "remote", 8080, "Generic OpenAI-compatible API backend."),
])
def test_class_contract(cls, name, port, doc):
    assert issubclass(cls, BackendAdapter)
    assert cls.__doc__ == doc
    backend = cls()
    assert (backend.name, backend.is_loaded, backend._model, backend._host) == (
        name, False, "", f"http://localhost:{port}")
    assert cls("http://h:1//")._host == "http://h:1"
    with pytest.raises(TypeError, match="Argument 'host' has incorrect type"):
        cls(b"http://h")


@pytest.mark.parametrize("cls", ADAPTERS)
def test_chat_request_and_reply(openai_server, cls):
    backend = loaded(cls, openai_server.url, "org/model")
    assert backend.chat(MESSAGES) == "Hello!"
    request = openai_server.requests[-1]
    assert (request.method, request.path) == ("POST", "/v1/chat/completions")
    assert request.headers["Content-Type"] == "application/json"
    assert "Authorization" not in request.headers
    assert list(request.json) == ["model", "messages", "max_tokens", "temperature", "stream"]
    assert request.json == {"model": "org/model", "messages": MESSAGES, "max_tokens": 512, "temperature": 0.7,
                            "stream": False}
    backend.chat(MESSAGES, GenerationConfig(max_tokens=7, temperature=0.0, top_k=1))
    assert openai_server.requests[-1].json == {"model": "org/model", "messages": MESSAGES, "max_tokens": 7,
                                               "temperature": 0.0, "stream": False}


@pytest.mark.parametrize("cls", ADAPTERS)
def test_chat_raises_server_failures(openai_server, closed_url, cls):
    with pytest.raises(urllib.error.URLError, match=r"^<urlopen error \[Errno 111\] Connection refused>$"):
        loaded(cls, closed_url).chat(MESSAGES)
    backend = loaded(cls, openai_server.url)
    openai_server.replies["/v1/chat/completions"] = json_reply({"error": "no model"}, 404, "Not Found")
    with pytest.raises(urllib.error.HTTPError, match="^HTTP Error 404: Not Found$") as caught:
        backend.chat(MESSAGES)
    assert caught.value.code == 404 and json.loads(caught.value.read()) == {"error": "no model"}
    assert caught.value.headers["Content-Type"] == "application/json"
    for reply, error in [({"choices": []}, IndexError), ({"id": 1}, KeyError),
                         ({"choices": [{"message": {}}]}, KeyError),
                         ({"choices": [{"message": {"content": 1.5}}]}, TypeError)]:
        openai_server.replies["/v1/chat/completions"] = json_reply(reply)
        with pytest.raises(error):
            backend.chat(MESSAGES)
    openai_server.replies["/v1/chat/completions"] = raw_reply(b"<html></html>")
    with pytest.raises(json.JSONDecodeError):
        backend.chat(MESSAGES)


@pytest.mark.parametrize("cls", ADAPTERS)
def test_stream_reads_events_as_a_server_sends_them(openai_server, cls):
    lines = sse_lines(["Hel", "lo"]) + [
        b"event: message\n", b"data:" + sse_chunk("no blank")[6:], b"  " + sse_chunk("!").strip() + b"  \r\n",
        sse_chunk(None), sse_chunk(""), b"data: " + json.dumps({"choices": [{"delta": {"content": None}}]}).encode()
        + b"\n", b"data: {\"choices\": [{\"index\": 0}]}\n", sse_chunk("after [DONE]")]
    openai_server.replies["/v1/chat/completions"] = stream_reply(lines)
    backend = loaded(cls, openai_server.url)
    count = len(openai_server.requests)
    pieces = backend.stream(MESSAGES)
    assert len(openai_server.requests) == count  # nothing sent yet
    assert list(pieces) == ["Hel", "lo", "!", "after [DONE]"]
    assert openai_server.requests[-1].json["stream"] is True


@pytest.mark.parametrize("cls", ADAPTERS)
def test_stream_keeps_texts_exact(openai_server, cls):
    texts = ["caf\u00e9", "\U0001F600", "\ud83d", "tab\tquote\"", "\u2028"]
    openai_server.replies["/v1/chat/completions"] = openai_chat(texts)
    assert list(loaded(cls, openai_server.url).stream(MESSAGES)) == texts


@pytest.mark.parametrize("cls, skips", [(LMStudioBackend, True), (VLLMBackend, False), (RemoteBackend, True)])
def test_stream_line_that_is_not_json(openai_server, cls, skips):
    openai_server.replies["/v1/chat/completions"] = stream_reply(
        [sse_chunk("a"), b"data: {not json\n", sse_chunk("b")])
    pieces = loaded(cls, openai_server.url).stream(MESSAGES)
    assert next(pieces) == "a"
    if skips:
        assert list(pieces) == ["b"]
    else:
        with pytest.raises(json.JSONDecodeError, match="Expecting property name enclosed in double quotes"):
            next(pieces)


@pytest.mark.parametrize("cls", ADAPTERS)
def test_stream_raises_server_failures(openai_server, closed_url, cls):
    with pytest.raises(urllib.error.URLError, match="Connection refused"):
        next(loaded(cls, closed_url).stream(MESSAGES))
    backend = loaded(cls, openai_server.url)
    openai_server.replies["/v1/chat/completions"] = json_reply({}, 401, "Unauthorized")
    with pytest.raises(urllib.error.HTTPError, match="^HTTP Error 401: Unauthorized$"):
        next(backend.stream(MESSAGES))
    for line, error in [(b'data: {"choices": []}\n', IndexError), (b'data: {"id": 1}\n', KeyError),
                        (b'data: {"choices": [{"delta": null}]}\n', AttributeError),
                        (b'data: {"choices": [{"delta": {"content": "caf\xe9"}}]}\n', UnicodeDecodeError),
                        (b': comment \xff\n', UnicodeDecodeError)]:
        openai_server.replies["/v1/chat/completions"] = stream_reply([sse_chunk("first"), line, sse_chunk("x")])
        pieces = backend.stream(MESSAGES)
        assert next(pieces) == "first"
        with pytest.raises(error):
            next(pieces)


@pytest.mark.parametrize("cls", ADAPTERS)
def test_stream_of_a_broken_or_huge_reply(openai_server, cls):
    backend = loaded(cls, openai_server.url)
    # Chunked framing that breaks off.
    def broken(handler, request):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(sse_chunk("a")), sse_chunk("a")) + b"ff\r\nshort")
    openai_server.replies["/v1/chat/completions"] = broken
    pieces = backend.stream(MESSAGES)
    assert next(pieces) == "a"
    with pytest.raises(HTTPException):
        next(pieces)
    # 100 MB in one reply, read as lines.
    piece = "x" * (1 << 20)
    openai_server.replies["/v1/chat/completions"] = stream_reply([sse_chunk(piece)] * 100, chunked=False)
    assert sum(len(p) for p in backend.stream(MESSAGES)) == 100 << 20


@pytest.mark.parametrize("cls", ADAPTERS)
def test_a_line_that_never_ends_fails_instead_of_filling_memory(openai_server, cls):
    def endless(handler, request):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\n\r\ndata: ")
        block = b"x" * (1 << 20)
        try:
            for _ in range(200):
                handler.wfile.write(block)
        except OSError:
            pass
    openai_server.replies["/v1/chat/completions"] = endless
    with pytest.raises(HTTPException, match="got more than 67108864 bytes"):
        list(loaded(cls, openai_server.url).stream(MESSAGES))


def test_model_list_headers(openai_server):
    assert [m.name for m in LMStudioBackend(openai_server.url).list_models()] == ["org/Model-7B-Instruct-GGUF", "other"]
    assert [m.name for m in VLLMBackend(openai_server.url).list_models()] == ["org/Model-7B-Instruct-GGUF", "other"]
    for request in openai_server.requests:
        assert (request.method, request.path) == ("GET", "/v1/models")
        assert "Content-Type" not in request.headers and "Authorization" not in request.headers
    RemoteBackend(openai_server.url, "k").list_models()
    assert openai_server.requests[-1].headers["Authorization"] == "Bearer k"
    assert openai_server.requests[-1].headers["Content-Type"] == "application/json"


# The remote adapter.

@pytest.mark.parametrize("key, header", [("", None), ("sk-1", "Bearer sk-1"), ("Bearer x", "Bearer Bearer x")])
def test_remote_key_is_sent_as_a_bearer_header(openai_server, key, header):
    backend = RemoteBackend(openai_server.url, api_key=key)
    expected = {"Content-Type": "application/json", **({"Authorization": header} if header else {})}
    assert backend._headers() == expected
    assert backend._headers() is not backend._headers()
    backend.load("m", n_ctx=2048, anything=1)
    backend.chat(MESSAGES)
    list(backend.stream(MESSAGES))
    for request in openai_server.requests:
        assert request.headers.get("Authorization") == header


def test_remote_detect_and_list(openai_server, closed_url):
    openai_server.replies["/v1/models"] = json_reply({"data": [{"id": f"m{i}"} for i in range(5)]})
    backend = RemoteBackend(openai_server.url)
    info = backend.detect()
    assert (info.name, info.version, info.available, info.models_count, info.details) == (
        "remote", "api", True, 5, f"Remote API at {openai_server.url}")
    assert [(m.name, m.backend) for m in backend.list_models()] == [(f"m{i}", "remote") for i in range(5)]
    openai_server.replies["/v1/models"] = json_reply({"data": [{"id": "a"}, {"name": "b"}]})
    assert backend.list_models() == []
    openai_server.replies["/v1/models"] = json_reply({"error": "bad key"}, 401, "Unauthorized")
    assert backend.list_models() == []
    for url in (openai_server.url, closed_url):
        info = RemoteBackend(url).detect()
        assert (info.version, info.available, info.details) == ("", False, f"No API at {url}")


def test_remote_state():
    backend = RemoteBackend()
    assert backend.pull("x") == "x"
    backend.load("gpt")
    assert (backend.is_loaded, backend.stats().model_name) == (True, "gpt")
    backend.unload()
    assert (backend.is_loaded, backend._model) == (False, "")
    with pytest.raises(TypeError, match="Argument 'api_key' has incorrect type"):
        RemoteBackend("http://h", None)
