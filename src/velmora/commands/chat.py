"""velmora chat: a conversation with a model, run in-process from a GGUF file or through a backend adapter."""

import argparse
import math
import sys
from dataclasses import dataclass
from typing import Any, Callable, Dict, Generator, List, Optional

from velmora.commands._shared import fail, model_or_bundled, terminal_safe
from velmora.commands._stats import stats_line
from velmora.commands.backends import ADAPTER_CLASSES, adapter_class, one_line

BACKENDS = ("local", *ADAPTER_CLASSES)
SERVER_BACKENDS = ("ollama", "lmstudio", "vllm", "remote")
DEFAULT_CONTEXT = 4096
# A reply as it arrives, piece by piece; closing it stops the reply.
Pieces = Generator[str, None, None]
# What the Ollama adapter's stream yields last instead of raising when the server fails.
OLLAMA_FAILURE = "\n[Error: Ollama connection failed \u2014 "


class ChatError(Exception):
    """A failure to report in one line; the session ends with status 1."""


def register(sub) -> None:
    parser = sub.add_parser(
        "chat",
        help="chat with a model: a local GGUF file or a backend (Ollama, LM Studio, vLLM, remote API, transformers)",
        description="Answer one prompt (-p) or hold a conversation read line by line from standard input; "
        "an empty line, /exit or Ctrl-D ends it, Ctrl-C stops the reply being written. Replies stream as "
        "they are generated. Without MODEL, local uses the installed SmolLM2-135M-Instruct model (or else "
        "the bundled tiny test model, whose text is meaningless) and a server backend the first model "
        "the server lists.",
    )
    parser.add_argument(
        "model", nargs="?", default="", metavar="MODEL",
        help="local: a GGUF file; ollama, lmstudio, vllm, remote: a model name; huggingface: a model folder or repository",
    )
    parser.add_argument("--backend", choices=BACKENDS, default="local", help="where the model runs (default: local)")
    parser.add_argument("--host", metavar="URL", help="the server's address (default: the backend's usual one)")
    parser.add_argument("--api-key", default="", metavar="KEY", help="sent as a bearer token (remote only)")
    parser.add_argument("-p", "--prompt", help="answer this one message and end")
    parser.add_argument("--system", metavar="TEXT", help="a system message that opens the conversation")
    parser.add_argument("--max-tokens", type=_positive, default=512, metavar="N", help="most tokens per reply (512)")
    parser.add_argument("--temperature", type=_temperature, default=0.7, metavar="T", help="sampling temperature (0.7)")
    parser.add_argument(
        "--context", type=_positive, default=DEFAULT_CONTEXT, metavar="N",
        help=f"local only: context length to plan for ({DEFAULT_CONTEXT}, at most the model's own)",
    )
    parser.set_defaults(run=run, usage_error=parser.error)


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive whole number")
    return value


def _temperature(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"{text!r} is not a temperature (a number, 0 or more)")
    return value


def _usage_problem(args) -> str:
    if args.host is not None and args.backend not in SERVER_BACKENDS:
        return f"--host is for a server backend ({', '.join(SERVER_BACKENDS)}), not {args.backend}"
    if args.host is not None and not args.host.lower().startswith(("http://", "https://")):
        return f"--host needs an http:// or https:// address, not {args.host!r}"
    if args.api_key and args.backend != "remote":
        return "--api-key is for --backend remote"
    if args.backend == "huggingface" and not args.model:
        return "--backend huggingface needs MODEL: a model folder or repository"
    if args.prompt is not None and not args.prompt.strip():
        return "the prompt (-p) is empty"
    return ""


@dataclass
class Reply:
    text: str
    stopped: bool  # by Ctrl-C


def run(args) -> int:
    problem = _usage_problem(args)
    if problem:
        args.usage_error(problem)  # exits with status 2
    # Text that is not UTF-8 (typed, piped or sent by a server) is shown and sent with
    # replacement characters instead of ending the session.
    for stream in (sys.stdin, sys.stdout):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="replace")
    try:
        talker = LocalTalker(args) if args.backend == "local" else AdapterTalker(args)
    except ChatError as error:
        return _report(error)
    try:
        return converse(talker, args)
    except ChatError as error:
        return _report(error)
    finally:
        talker.close()


def _report(error: ChatError) -> int:
    """Status 1, after the error's line unless it was reported where it happened."""
    return fail(str(error)) if str(error) else 1


def converse(talker, args) -> int:
    """One reply to -p, or a session read line by line; the exit status."""
    from velmora.backends.base import GenerationConfig

    settings = GenerationConfig(max_tokens=args.max_tokens, temperature=args.temperature)
    messages: List[Dict[str, str]] = [{"role": "system", "content": _sent(args.system)}] if args.system else []
    if args.prompt is not None:
        return 130 if take_turn(talker, messages, args.prompt, settings).stopped else 0
    interactive = sys.stdin.isatty()
    if interactive:
        import readline  # noqa: F401  (line editing and history for input())

        print(f"{talker.title}. An empty line, /exit or Ctrl-D ends the chat.", file=sys.stderr)
    while True:
        try:
            line = _read_line(interactive)
        except KeyboardInterrupt:
            print(file=sys.stderr)
            return 130
        if line is None or line.strip() in ("", "/exit"):
            return 0
        if take_turn(talker, messages, line, settings).stopped:
            print("(reply stopped; the chat goes on)", file=sys.stderr)


def take_turn(talker, messages: List[Dict[str, str]], line: str, settings) -> Reply:
    """Sends the conversation with the user's new line and shows the reply as it arrives; the
    conversation then holds the reply, or what was shown of it when Ctrl-C stopped it."""
    messages.append({"role": "user", "content": _sent(line)})
    reply = speak(talker.stream(list(messages), settings))
    stats = getattr(talker, "last_stats", None)
    if stats is not None:  # measured for a local model; on stderr, so stdout holds the replies alone
        print(stats_line(stats), file=sys.stderr)
    if reply.text:
        messages.append({"role": "assistant", "content": reply.text})
    else:
        messages.pop()  # keep user and assistant turns alternating, as chat templates expect
    return reply


def _read_line(interactive: bool) -> Optional[str]:
    """The next line the user typed, without its line end; None at the end of input."""
    if interactive:
        try:
            return input("> ")
        except EOFError:
            print(file=sys.stderr)
            return None
    line = sys.stdin.readline()
    return line.rstrip("\r\n") if line else None


def _sent(text: str) -> str:
    """Text as it can be sent: bytes of the command line that were not UTF-8 become U+FFFD."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def speak(pieces: Pieces) -> Reply:
    """Writes a reply piece by piece as it arrives; Ctrl-C stops it (and the stream) and keeps what came."""
    received: List[str] = []
    stopped = False
    try:
        for piece in pieces:
            received.append(piece)
            sys.stdout.write(terminal_safe(piece))
            sys.stdout.flush()
    except KeyboardInterrupt:
        stopped = True
    finally:
        pieces.close()
        if received or stopped:
            print(flush=True)
    return Reply("".join(received), stopped)


def _guarded(stream, describe: Callable[[BaseException], str], failure: Callable[[str], str]) -> Pieces:
    """The pieces of an engine's or adapter's stream, its failures turned into ChatError; closing
    this closes the stream (a server connection, a generation in progress)."""
    try:
        for piece in stream:
            problem = failure(piece)
            if problem:
                raise ChatError(problem)
            yield piece
    except ChatError:
        raise
    except Exception as error:  # anything the engine or server raises ends the chat in one line
        raise ChatError(describe(error)) from error
    finally:
        close = getattr(stream, "close", None)
        if close is not None:
            close()


def _no_failure(piece: str) -> str:
    return ""


class LocalTalker:
    """A GGUF model run in-process by llama.cpp with the planner's settings for this machine."""

    def __init__(self, args) -> None:
        from velmora.commands.hw import detect_or_fail
        from velmora.commands.info import ModelFileError, read_model
        from velmora.engine.backend import VelmoraBackend
        from velmora.engine.measure import timed_load
        from velmora.engine.planner import plan_inference

        path = model_or_bundled(args.model)
        try:
            spec, _ = read_model(path)
        except ModelFileError as error:
            raise ChatError(str(error)) from error
        hw = detect_or_fail()
        if hw is None:
            raise ChatError()  # reported by detect_or_fail
        context = min(args.context, spec.context_length) if spec.context_length > 0 else args.context
        try:
            plan = plan_inference(spec, hw, context)
            self.backend = VelmoraBackend(path, plan, hw, spec)
            self.load_s = timed_load(self.backend, verbose=False)
            self.last_stats: Optional[Any] = None  # the ReplyStats of the last reply that ended
        except ImportError as error:  # no llama.cpp binding
            raise ChatError(one_line(str(error))) from error
        except (ValueError, TypeError, OverflowError, OSError) as error:  # a model that cannot be planned or loaded
            raise ChatError(f"{path}: {one_line(str(error))}") from error
        mode = "GPU+CPU" if plan.n_gpu_layers > 0 else "CPU-only"
        self.title = f"{one_line(spec.name)} ({mode}, context {plan.max_context:,} tokens)"

    def stream(self, messages: List[Dict[str, str]], settings) -> Pieces:
        self.last_stats = None
        return _guarded(self._measured(messages, settings), lambda error: one_line(str(error) or type(error).__name__),
                        _no_failure)

    def _measured(self, messages: List[Dict[str, str]], settings) -> Pieces:
        """The reply's pieces; its statistics are kept once it has ended."""
        from velmora.engine.measure import Sampling, measured_stream

        sampling = Sampling(max_tokens=settings.max_tokens, temperature=settings.temperature)
        reply = yield from measured_stream(self.backend, messages, sampling, self.load_s)
        self.last_stats = reply.stats

    def close(self) -> None:
        pass


class AdapterTalker:
    """A model behind a backend adapter (a server, or transformers in this process)."""

    def __init__(self, args) -> None:
        self.name = args.backend
        try:
            cls = adapter_class(self.name)
        except ImportError as error:
            raise ChatError(f"the {self.name} adapter is not installed ({error})") from error
        options = {}
        if args.host is not None:
            options["host"] = args.host
        if args.api_key:
            options["api_key"] = args.api_key
        self.adapter = cls(**options)
        host = getattr(self.adapter, "_host", "")
        self.where = f"{self.name} at {host}" if host else self.name
        self.model = ""
        try:
            if self.name == "huggingface":
                _quiet_transformers()
            self.model = _sent(args.model) or self._first_model()
            self.adapter.load(self.model)
        except BaseException as error:
            self.close()  # stop what load may have started (a vLLM server), also after Ctrl-C
            if isinstance(error, Exception) and not isinstance(error, ChatError):
                # the adapter's own failure (no vllm tool, a model transformers cannot load)
                raise ChatError(self.describe(error)) from error
            raise
        self.title = f"{one_line(self.model)} on {one_line(self.where)}"

    def _first_model(self) -> str:
        models = self.adapter.list_models()
        if not models:
            raise ChatError(f"no MODEL given, and {one_line(self.where)} lists no models (is the server running?)")
        print(f"Using {one_line(models[0].name)}, the first model {one_line(self.where)} lists.", file=sys.stderr)
        return models[0].name

    def stream(self, messages: List[Dict[str, str]], settings) -> Pieces:
        failure = self._ollama_failure if self.name == "ollama" else _no_failure
        return _guarded(self.adapter.stream(messages, settings), self.describe, failure)

    def _ollama_failure(self, piece: str) -> str:
        """The failure the Ollama adapter's stream reports as its last piece, described; "" for a reply piece."""
        if not (piece.startswith(OLLAMA_FAILURE) and piece.endswith("]")):
            return ""
        kind, _, message = piece[len(OLLAMA_FAILURE):-1].partition(": ")
        if kind == "URLError":
            return f"cannot reach {one_line(self.where)}: {one_line(message.removeprefix('<urlopen error ').rstrip('>'))}"
        if kind == "HTTPError" and message.startswith("HTTP Error 404"):
            return f"{one_line(self.where)}: {one_line(message)} (does the server have the model {one_line(self.model)!r}?)"
        return f"{one_line(self.where)}: {one_line(kind)}: {one_line(message)}"

    def describe(self, error: BaseException) -> str:
        """One line on an adapter's failure, with the server's own message when it sent one."""
        import json
        import urllib.error

        where = one_line(self.where)
        if isinstance(error, urllib.error.HTTPError):
            return f"{where}: HTTP Error {error.code}: {one_line(str(error.reason))}{_server_message(error)}"
        if isinstance(error, urllib.error.URLError):
            return f"cannot reach {where}: {one_line(str(error.reason))}"
        if isinstance(error, TimeoutError):
            return f"{where} did not answer in time"
        if isinstance(error, json.JSONDecodeError):
            return f"{where} sent a reply that is not JSON ({error})"
        return f"{where}: {type(error).__name__}: {one_line(str(error))}"

    def close(self) -> None:
        # LM Studio's unload empties the whole LM Studio service, which other programs may be
        # using; the others release only what this chat holds (a vLLM server it started, a
        # transformers model in this process).
        if self.name != "lmstudio":
            try:
                self.adapter.unload()
            except Exception:  # the chat is over; a failure to tidy up changes nothing for the user
                pass


def _quiet_transformers() -> None:
    """Keeps transformers' own warnings and progress bars off the chat, as llama.cpp's log is."""
    try:
        from transformers.utils import logging
    except ImportError:  # the adapter's load says what to install
        return
    logging.set_verbosity_error()
    logging.disable_progress_bar()


def _server_message(error) -> str:
    """The message of an HTTP error's JSON body ({"error": ...} or {"message": ...}), as " (message)"."""
    import json

    try:
        body = json.loads(error.read(65536).decode("utf-8", "replace"))
    except Exception:  # no body, or not JSON: the status says enough
        return ""
    message = body.get("error", body.get("message")) if isinstance(body, dict) else None
    if isinstance(message, dict):
        message = message.get("message")
    return f" ({one_line(message)[:300]})" if isinstance(message, str) and message else ""
