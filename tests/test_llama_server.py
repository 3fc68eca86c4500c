"""RemoteBackend and LMStudioBackend against a real OpenAI-compatible server: llama-cpp-python's
own server serving the bundled tiny model on a loopback port (one with an API key, one without)."""

import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

from http_servers import free_port
from velmora.backends.base import GenerationConfig
from velmora.backends.lmstudio import LMStudioBackend
from velmora.backends.remote import RemoteBackend
from velmora.commands._shared import BUNDLED_MODEL

KEY = "sk-velmora-test"
CONFIG = GenerationConfig(max_tokens=12, temperature=0.0)
MESSAGES = [{"role": "user", "content": "Say hello."}]


def start_server(api_key=None):
    port = free_port()
    command = [sys.executable, "-m", "llama_cpp.server", "--model", str(BUNDLED_MODEL), "--model_alias", "tiny",
               "--port", str(port), "--host", "127.0.0.1", "--n_ctx", "512", "--verbose", "false"]
    if api_key:
        command += ["--api_key", api_key]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    url = f"http://127.0.0.1:{port}"
    headers = {"Authorization": f"Bearer {api_key}"} if api_key else {}
    deadline = time.monotonic() + 120
    while True:
        try:
            with urllib.request.urlopen(urllib.request.Request(url + "/v1/models", headers=headers), timeout=2):
                return process, url
        except (urllib.error.URLError, ConnectionError):
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                raise RuntimeError("llama_cpp.server did not start: " + process.stderr.read().decode()[-2000:])
            time.sleep(0.2)


@pytest.fixture(scope="session")
def llama_servers():
    """(url of a server without a key, url of one that wants KEY)."""
    started = [start_server(), start_server(KEY)]
    yield tuple(url for _, url in started)
    for process, _ in started:
        process.terminate()
        process.wait(timeout=30)


def test_remote_with_a_key(llama_servers):
    _, url = llama_servers
    backend = RemoteBackend(url, api_key=KEY)
    info = backend.detect()
    assert (info.available, info.models_count, info.version) == (True, 1, "api")
    assert [m.name for m in backend.list_models()] == ["tiny"]
    backend.load("tiny")
    reply = backend.chat(MESSAGES, CONFIG)
    assert isinstance(reply, str) and reply
    # At temperature 0 the streamed pieces make up the same reply.
    pieces = list(backend.stream(MESSAGES, CONFIG))
    assert pieces and all(isinstance(p, str) and p for p in pieces)
    assert "".join(pieces) == reply


def test_remote_with_a_wrong_key_is_refused(llama_servers):
    _, url = llama_servers
    backend = RemoteBackend(url, api_key="wrong")
    assert backend.detect().available is False
    assert backend.list_models() == []
    backend.load("tiny")
    with pytest.raises(urllib.error.HTTPError, match="HTTP Error 401"):
        backend.chat(MESSAGES, CONFIG)
    with pytest.raises(urllib.error.HTTPError, match="HTTP Error 401"):
        next(RemoteBackend(url).stream(MESSAGES, CONFIG))


def test_lmstudio_chat_and_stream(llama_servers):
    url, _ = llama_servers
    backend = LMStudioBackend(url)
    assert [m.name for m in backend.list_models()] == ["tiny"]
    backend._model = "tiny"
    reply = backend.chat(MESSAGES, CONFIG)
    assert "".join(backend.stream(MESSAGES, CONFIG)) == reply
