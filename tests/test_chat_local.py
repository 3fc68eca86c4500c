"""`velmora chat` on the local engine: the bundled tiny model run by the real llama.cpp binding,
one-shot and as a session fed through a pipe, Ctrl-C as a real SIGINT to a child process, and
the one-line errors. The model is untrained, so only the shape of its text is checked."""

import io
import os
import re
import signal
import subprocess
import sys

import pytest

from velmora import cli
from velmora.commands._shared import BUNDLED_MODEL

pytest.importorskip("llama_cpp", reason="the llama.cpp binding (llama-cpp-python) is not installed")

MODEL = str(BUNDLED_MODEL)


def velmora(*args, stdin=""):
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, args)], input=stdin, capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def engine_calls(monkeypatch):
    """The message lists the engine is asked to answer, recorded on the real binding."""
    import llama_cpp

    calls = []
    answer = llama_cpp.Llama.create_chat_completion

    def recording(self, messages, **options):
        calls.append([dict(message) for message in messages])
        return answer(self, messages=messages, **options)

    monkeypatch.setattr(llama_cpp.Llama, "create_chat_completion", recording)
    return calls


def chat_in_process(monkeypatch, capsys, typed, *args):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(typed.encode())))
    status = cli.main(["chat", MODEL, "--max-tokens", "6", "--temperature", "0", *args])
    return status, capsys.readouterr()


def stats_lines(err, replies):
    """Whether standard error holds just the statistics line of each reply."""
    lines = err.splitlines()
    return len(lines) == replies and all(line.startswith("[") and " generated; " in line for line in lines)


def test_one_shot_answers_in_one_line():
    done = velmora("chat", MODEL, "-p", "hello there", "--max-tokens", 8, "--temperature", 0)
    assert done.returncode == 0 and stats_lines(done.stderr, 1)
    assert "8 generated" in done.stderr and "finish length" in done.stderr
    assert done.stdout.endswith("\n") and done.stdout.count("\n") == 1 and done.stdout.strip()


@pytest.mark.parametrize("ending", ["\n", "/exit\n", "  /exit  \n", ""], ids=["empty line", "/exit", "/exit blanks", "EOF"])
def test_a_session_keeps_the_conversation_until_its_end(monkeypatch, capsys, engine_calls, ending):
    typed = "hello\nand then?\n" + (ending + "never read\n" if ending else "")
    status, out = chat_in_process(monkeypatch, capsys, typed, "--system", "be brief")
    assert status == 0 and stats_lines(out.err, 2)
    first, second = out.out.splitlines()
    assert len(engine_calls) == 2
    assert engine_calls[1] == [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": "hello"},
        {"role": "assistant", "content": first},
        {"role": "user", "content": "and then?"},
    ]
    assert second


def test_text_that_is_not_utf8_is_sent_with_replacement_characters(monkeypatch, capsys, engine_calls):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(b"caf\xe9\n\n")))
    assert cli.main(["chat", MODEL, "--max-tokens", "4"]) == 0
    assert engine_calls[0] == [{"role": "user", "content": "caf\ufffd"}]


def test_a_message_that_no_longer_fits_is_refused_in_one_line():
    # The second message no longer fits the 64-token context.
    done = velmora("chat", MODEL, "--context", 64, "--max-tokens", 4, stdin="hi\n" + "many words " * 40 + "\n")
    assert done.returncode == 1
    assert done.stdout.count("\n") == 1
    stats, error = done.stderr.rsplit("\n", 2)[:2]
    assert stats_lines(stats, 1)
    assert re.fullmatch(r"velmora chat: error: prompt has \d+ tokens; the context holds 64", error)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--host", "http://localhost:1"], "--host is for a server backend"),
        (["--backend", "ollama", "--host", "localhost:11434"], "--host needs an http:// or https:// address"),
        (["--backend", "ollama", "--api-key", "k"], "--api-key is for --backend remote"),
        (["--backend", "huggingface"], "--backend huggingface needs MODEL"),
        (["--backend", "nosuch"], "argument --backend: invalid choice"),
        (["-p", "  "], "the prompt (-p) is empty"),
        (["--max-tokens", "0"], "argument --max-tokens: '0' is not a positive whole number"),
        (["--context", "x"], "argument --context: 'x' is not a positive whole number"),
        (["--temperature", "-1"], "argument --temperature: '-1' is not a temperature"),
        (["--temperature", "nan"], "argument --temperature: 'nan' is not a temperature"),
    ],
)
def test_usage_errors_exit_2(args, message):
    done = velmora("chat", *args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1].startswith(f"velmora chat: error: {message}")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda tmp: tmp / "missing.gguf", "cannot read {path}: No such file or directory"),
        (lambda tmp: tmp, "cannot read {path}: Is a directory"),
        (lambda tmp: (tmp / "text.gguf").write_text("not a model") and tmp / "text.gguf", "Not a GGUF file"),
    ],
    ids=["missing", "directory", "not GGUF"],
)
def test_a_model_that_cannot_be_read_is_one_line(tmp_path, make, message):
    path = make(tmp_path)
    done = velmora("chat", path, "-p", "hi")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("velmora chat: error: " + message.format(path=path))
    assert done.stderr.count("\n") == 1


def start_chat(*args):
    return subprocess.Popen([sys.executable, "-m", "velmora", "chat", MODEL, "--temperature", "0", *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def interrupt_reply(child, lines_before=0):
    """Sends SIGINT once the reply has begun to arrive, after `lines_before` whole lines of output;
    the output read so far."""
    seen = b""
    while seen.count(b"\n") < lines_before or seen.endswith(b"\n") or not seen:
        byte = os.read(child.stdout.fileno(), 1)
        assert byte, "the chat ended early"
        seen += byte
    child.send_signal(signal.SIGINT)
    return seen


def say(child, line):
    child.stdin.write(line)
    child.stdin.flush()


def test_ctrl_c_during_a_reply_stops_it_and_the_session_goes_on():
    child = start_chat("--max-tokens", 2000)
    say(child, b"tell me everything\n")
    shown = interrupt_reply(child)
    say(child, b"and now?\n")
    shown += interrupt_reply(child, lines_before=1)  # the second reply has begun: the session went on
    out, err = child.communicate(b"\n", timeout=120)
    assert child.returncode == 0
    assert err == b"(reply stopped; the chat goes on)\n" * 2
    assert (shown + out).count(b"\n") == 2


def test_ctrl_c_during_a_one_shot_reply_exits_130():
    child = start_chat("--max-tokens", 2000, "-p", "tell me everything")
    shown = interrupt_reply(child)
    out, err = child.communicate(timeout=120)
    assert (child.returncode, err) == (130, b"")
    assert (shown + out).endswith(b"\n") and (shown + out).count(b"\n") == 1


def test_ctrl_c_at_the_prompt_exits_130():
    child = start_chat("--max-tokens", 4)
    say(child, b"hi\n")
    child.stdout.readline()  # the reply: the chat now waits for the next line
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 130
    assert b"Traceback" not in err
