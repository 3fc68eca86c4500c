"""Shared fixtures of the test suite."""

import json
import sys
from pathlib import Path

import pytest

# Helpers for writing test files (GGUF writer and such) live beside the tests.
sys.path.insert(0, str(Path(__file__).parent))


@pytest.fixture
def bin_dir(tmp_path, monkeypatch):
    """An otherwise empty directory that is the whole PATH (fake outside tools go here)."""
    path = tmp_path / "bin"
    path.mkdir()
    monkeypatch.setenv("PATH", str(path))
    return path


@pytest.fixture
def home(tmp_path, monkeypatch):
    """An empty home directory (HOME points at it)."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    return path


@pytest.fixture
def fake_tool(bin_dir):
    """fake_tool(name, body) puts a Python script `name` on PATH that records its arguments
    (one JSON list per call, read back with calls(name)) and then runs `body`."""

    def make(name, body="", *, record=True):
        log = bin_dir / f"{name}.calls"
        script = bin_dir / name
        recorder = f"open({str(log)!r}, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n" if record else ""
        script.write_text(f"#!{sys.executable}\nimport json, sys\n{recorder}{body}\n")
        script.chmod(0o755)
        return script

    def calls(name):
        log = bin_dir / f"{name}.calls"
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    make.calls = calls
    return make


@pytest.fixture
def ollama_server():
    from http_servers import Server, ollama_replies

    server = Server(ollama_replies())
    yield server
    server.close()


@pytest.fixture
def storage():
    """The hub stand-in's storage host (tests/hub_standin.py), serving files by range."""
    from hub_standin import Storage

    server = Storage()
    yield server
    server.close()


@pytest.fixture
def openai_server():
    from http_servers import Server, openai_replies

    server = Server(openai_replies())
    yield server
    server.close()


@pytest.fixture
def closed_url():
    """An address on which nothing listens."""
    from http_servers import free_port

    return f"http://127.0.0.1:{free_port()}"


@pytest.fixture
def hub(storage):
    """The hub stand-in: model listings, and resolve addresses redirecting to `storage`."""
    from hub_standin import Hub

    server = Hub(storage)
    yield server
    server.close()
