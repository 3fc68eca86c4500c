"""`velmora chat` through the backend adapters, and `velmora backends`, run as real child
processes against the loopback servers of http_servers.py (Ollama's REST API with one JSON
object per line, the OpenAI-compatible API with server-sent events) and, for transformers,
the tiny model of hf_model.py."""

import json
import os
import signal
import subprocess
import sys

import pytest
from http_servers import Server, json_reply, ollama_chat, ollama_replies, openai_chat, openai_replies, write_head

from velmora.commands._shared import terminal_safe

SERVER_BACKENDS = ["ollama", "lmstudio", "vllm", "remote"]
ALL_BACKENDS = SERVER_BACKENDS + ["huggingface"]
# A reply with a terminal escape sequence in it: it must be shown escaped.
PIECES = ["Hel", "lo \x1b[31m", "red", "\x1b[0m, world", "\n", "again"]
REPLY = "".join(PIECES)
SHOWN = terminal_safe(REPLY)


def protocol(name):
    """The server kind of a backend: its replies, its chat path and its first listed model."""
    if name == "ollama":
        return ollama_replies(), "/api/chat", "llama3.2:3b", ollama_chat
    return openai_replies(), "/v1/chat/completions", "org/Model-7B-Instruct-GGUF", openai_chat


@pytest.fixture(params=SERVER_BACKENDS)
def backend(request):
    """A server backend's name, a loopback server of its protocol streaming PIECES, its chat path
    and first listed model."""
    name = request.param
    replies, chat_path, first_model, chat = protocol(name)
    server = Server(replies)
    server.replies[chat_path] = chat(PIECES)
    yield name, server, chat_path, first_model
    server.close()


def velmora(*args, stdin="", env=None):
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, args)], input=stdin, capture_output=True,
                          text=True, timeout=300, env=env)


def chats(server, chat_path):
    return [request.json for request in server.requests if request.path == chat_path]


def sent_settings(name, body):
    if name == "ollama":
        return body["options"]["num_predict"], body["options"]["temperature"]
    return body["max_tokens"], body["temperature"]


# bin_dir and home (conftest) keep the machine's lms and vllm tools and LM Studio folders out.
@pytest.mark.usefixtures("bin_dir", "home")
def test_a_session_streams_each_reply_escaped_and_keeps_the_conversation(backend):
    name, server, chat_path, first_model = backend
    done = velmora("chat", "--backend", name, "--host", server.url + "/", first_model, "--system", "be brief",
                   "--max-tokens", 7, "--temperature", 0, stdin="hello\nand then?\n\nunread\n")
    assert (done.returncode, done.stderr) == (0, "")
    assert "\x1b" not in done.stdout and SHOWN != REPLY
    assert done.stdout == f"{SHOWN}\n{SHOWN}\n"
    first, second = chats(server, chat_path)
    assert second["model"] == first_model and second["stream"] is True
    assert second["messages"] == [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": "hello"},
        {"role": "assistant", "content": REPLY},
        {"role": "user", "content": "and then?"},
    ]
    assert sent_settings(name, second) == (7, 0.0)


@pytest.mark.usefixtures("bin_dir", "home")
def test_without_a_model_the_first_listed_is_used(backend):
    name, server, chat_path, first_model = backend
    done = velmora("chat", "--backend", name, "--host", server.url, "-p", "hi")
    assert (done.returncode, done.stdout) == (0, SHOWN + "\n")
    assert done.stderr == f"Using {first_model}, the first model {name} at {server.url} lists.\n"
    assert chats(server, chat_path)[0]["model"] == first_model


@pytest.mark.usefixtures("bin_dir", "home")
def test_an_unknown_model_is_one_line_with_the_servers_reason(backend):
    name, server, chat_path, first_model = backend
    if name == "vllm":
        return  # vLLM starts a server of its own for a model the running one does not list (below)
    error = ({"error": 'model "nosuch" not found, try pulling it first'} if name == "ollama"
             else {"error": {"message": "model 'nosuch' not found", "code": 404}})
    server.replies[chat_path] = json_reply(error, 404, "Not Found")
    done = velmora("chat", "--backend", name, "--host", server.url, "nosuch", "-p", "hi")
    assert (done.returncode, done.stdout) == (1, "")
    reason = "does the server have the model 'nosuch'?" if name == "ollama" else "model 'nosuch' not found"
    assert done.stderr == f"velmora chat: error: {name} at {server.url}: HTTP Error 404: Not Found ({reason})\n"


@pytest.mark.usefixtures("bin_dir", "home")
@pytest.mark.parametrize("name", SERVER_BACKENDS)
def test_a_server_that_is_not_there_is_one_line(closed_url, name):
    done = velmora("chat", "--backend", name, "--host", closed_url, "some-model", "-p", "hi")
    assert (done.returncode, done.stdout) == (1, "")
    expected = (f"vllm at {closed_url}: RuntimeError: vLLM CLI not found. pip install vllm" if name == "vllm"
                else f"cannot reach {name} at {closed_url}: [Errno 111] Connection refused")
    assert done.stderr == f"velmora chat: error: {expected}\n"


@pytest.mark.usefixtures("bin_dir", "home")
def test_without_a_model_and_no_server_is_one_line(closed_url):
    done = velmora("chat", "--backend", "remote", "--host", closed_url, "-p", "hi")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"velmora chat: error: no MODEL given, and remote at {closed_url} lists no models "
                           "(is the server running?)\n")


def test_the_remote_key_is_sent_as_a_bearer_token(openai_server):
    done = velmora("chat", "--backend", "remote", "--host", openai_server.url, "--api-key", "sk-1", "-p", "hi")
    assert done.returncode == 0
    assert [(r.path, r.headers.get("Authorization")) for r in openai_server.requests] == [
        ("/v1/models", "Bearer sk-1"), ("/v1/chat/completions", "Bearer sk-1")]


def stall_until_the_client_leaves(first_lines, left):
    """A streamed reply that sends its first lines, then waits until the client closes the
    connection and records that in `left`."""

    def reply(handler, request):
        write_head(handler, headers=[("Content-Type", "text/event-stream")])
        handler.wfile.write(b"".join(first_lines))
        handler.wfile.flush()
        handler.connection.settimeout(60)
        left.append(handler.connection.recv(1) == b"")

    return reply


@pytest.mark.parametrize("name", ["ollama", "remote"])
def test_ctrl_c_during_a_reply_closes_the_stream_and_the_session_goes_on(name):
    from http_servers import ollama_lines, sse_lines

    replies, chat_path, first_model, chat = protocol(name)
    server = Server(replies)
    left = []
    first_lines = ollama_lines(PIECES[:1])[:1] if name == "ollama" else sse_lines(PIECES[:1])[:-1]
    server.replies[chat_path] = stall_until_the_client_leaves(first_lines, left)
    child = subprocess.Popen([sys.executable, "-m", "velmora", "chat", "--backend", name, "--host", server.url,
                              first_model], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        child.stdin.write(b"hello\n")
        child.stdin.flush()
        assert os.read(child.stdout.fileno(), 3) == PIECES[0].encode()
        server.replies[chat_path] = chat(PIECES)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(b"more\n", timeout=60)
    finally:
        child.kill()
        server.close()
    assert left == [True]  # the stopped reply's connection was closed
    assert (child.returncode, err) == (0, b"(reply stopped; the chat goes on)\n")
    assert out.decode() == "\n" + SHOWN + "\n"
    assert chats(server, chat_path)[1]["messages"] == [
        {"role": "user", "content": "hello"},
        {"role": "assistant", "content": PIECES[0]},
        {"role": "user", "content": "more"},
    ]


def test_vllm_starts_its_server_for_a_model_not_served(fake_tool, home):
    # The tool is there but the server it starts never comes up: the chat fails in one line
    # after the adapter's wait, and the server it started does not outlive it.
    pid_file = home / "vllm.pid"
    fake_tool("vllm", f"import os, time; open({str(pid_file)!r}, 'w').write(str(os.getpid())); time.sleep(60)")
    host = "http://127.0.0.1:1"  # nothing listens on port 1
    done = velmora("chat", "--backend", "vllm", "--host", host, "some/model", "-p", "hi")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"velmora chat: error: cannot reach vllm at {host}: ")
    assert fake_tool.calls("vllm")[-1] == ["serve", "some/model", "--max-model-len", "4096", "--port", "1"]
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)


def test_huggingface_chats_with_a_local_model_folder(tmp_path):
    pytest.importorskip("torch")
    pytest.importorskip("transformers")
    from hf_model import write_model

    folder = write_model(tmp_path / "tiny")
    done = velmora("chat", "--backend", "huggingface", folder, "--max-tokens", 5, "--temperature", 0,
                   stdin="hello the cat\nand the dog\n\n")
    assert (done.returncode, done.stderr) == (0, "")
    assert len(done.stdout.splitlines()) == 2


def test_huggingface_without_a_usable_folder_is_one_line(tmp_path):
    pytest.importorskip("transformers")
    done = velmora("chat", "--backend", "huggingface", tmp_path, "-p", "hi")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("velmora chat: error: huggingface: ") and done.stderr.count("\n") == 1


# velmora backends


def test_backends_lists_every_adapter_in_aligned_columns(bin_dir, home, fake_tool):
    fake_tool("lms", "print('lms \\x1b[31mv0.3\\x1b[0m')", record=False)
    done = velmora("backends")
    assert (done.returncode, done.stderr) == (0, "")
    header, *rows = done.stdout.splitlines()
    assert header.split() == ["BACKEND", "AVAILABLE", "VERSION", "DETAILS"]
    assert [row.split()[0] for row in rows] == ALL_BACKENDS
    columns = [header.index(title) for title in ("AVAILABLE", "VERSION", "DETAILS")]
    assert all(row[column - 1] == " " for row in rows for column in columns)
    lmstudio = rows[1]
    assert lmstudio[columns[0]:].startswith("yes ") and "\x1b" not in lmstudio
    assert lmstudio[columns[1]:columns[2]].rstrip() == "lms \\x1b[31mv0.3\\x1b[0m"
    assert lmstudio[columns[2]:] == "LM Studio lms \\x1b[31mv0.3\\x1b[0m"


def test_a_detection_that_fails_shows_its_error_in_its_own_row(bin_dir, home):
    (bin_dir / "lms").write_text("#!/bin/sh\n")  # there but not executable: lms cannot be started
    error = "PermissionError: [Errno 13] Permission denied: 'lms'"
    done = velmora("backends")
    assert done.returncode == 0
    rows = {row.split()[0]: row for row in done.stdout.splitlines()[1:]}
    assert list(rows) == ALL_BACKENDS
    assert rows["lmstudio"].split(None, 2)[1:] == ["error", error]
    assert rows["vllm"].split(None, 2)[1:] == ["no", "pip install vllm"]

    document = json.loads(velmora("backends", "--json").stdout)
    assert document["schema_version"] == 1
    records = {record.pop("name"): record for record in document["backends"]}
    assert list(records) == ALL_BACKENDS
    assert records["lmstudio"] == {"version": "", "available": False, "details": "", "models_count": 0,
                                   "error": error}
    assert records["vllm"] == {"version": "", "available": False, "details": "pip install vllm",
                               "models_count": 0, "error": None}
