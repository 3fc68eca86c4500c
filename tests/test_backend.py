"""The local engine wrapper VelmoraBackend over a recording stand-in for llama_cpp.

The stand-in shows what the real engine cannot: the exact constructor keywords and call
arguments, the missing-package message, and streams with role-only or empty chunks.
tests/test_end_to_end.py runs the same class on the real engine.
"""

import contextlib
import dataclasses
import gc
import io
import sys
import types
import weakref

import pytest

from velmora.engine import backend
from velmora.engine.backend import VelmoraBackend
from velmora.engine.hardware import HardwareProfile
from velmora.engine.planner import InferencePlan, ModelSpec

INSTALL_MESSAGE = (
    "llama-cpp-python not installed. Install with:\n"
    "  pip install llama-cpp-python\n"
    "For CUDA: pip install llama-cpp-python --extra-index-url https://abetlen.github.io/llama-cpp-python/whl/cu124"
)


def make_plan(n_gpu_layers=0, n_cpu_layers=32, max_context=4096):
    return InferencePlan(
        n_gpu_layers=n_gpu_layers, n_cpu_layers=n_cpu_layers, kv_type_k="f16", kv_type_v="f16", kv_cache_mb=512,
        max_context=max_context, use_eviction=False, eviction_strategy="none", est_prompt_tps=100.0,
        est_gen_tps=10.0, est_total_memory_mb=5000, warnings=[],
    )


SPEC = ModelSpec(name="test-model", file_size_mb=4692, n_params_b=8.3, n_layers=32, n_heads=32, n_kv_heads=8,
                 head_dim=128, context_length=131072, is_moe=False)
HW = HardwareProfile(gpus=[], total_vram_mb=0, ram_mb=16384, cpu_cores=8, os="Linux", has_cuda=False)


class FakeEngine:
    """Records every call; answers with what the test put into `replies`."""

    def __init__(self, log, replies, **kwargs):
        self.log, self.replies, self.kwargs = log, replies, kwargs
        log.append(("Llama", kwargs))

    def __call__(self, *args, **kwargs):
        self.log.append(("call", args, kwargs))
        return self.replies.get("complete", {"choices": [{"text": "completed"}]})

    def create_chat_completion(self, **kwargs):
        self.log.append(("create_chat_completion", kwargs))
        if kwargs.get("stream"):
            return iter(self.replies.get("stream", []))
        return self.replies.get("chat", {"choices": [{"message": {"role": "assistant", "content": "reply"}}]})


@pytest.fixture
def engine(monkeypatch):
    """A stand-in llama_cpp module; yields (log, replies, module)."""
    log, replies = [], {}
    module = types.ModuleType("llama_cpp")
    module.Llama = lambda **kwargs: FakeEngine(log, replies, **kwargs)
    monkeypatch.setitem(sys.modules, "llama_cpp", module)
    return types.SimpleNamespace(log=log, replies=replies, module=module)


def loading_lines(name, mode, gpu, cpu, context, threads):
    return (f"  Loading {name} ({mode})...\n  Layers: {gpu} GPU + {cpu} CPU\n  Context: {context} tokens\n"
            f"  Threads: {threads}\n  Model loaded.\n\n")


def test_constructor_keeps_its_arguments_and_loads_nothing(engine):
    plan = make_plan()
    b = VelmoraBackend(model_path="/m.gguf", plan=plan, hw=HW, spec=SPEC)
    assert (b.model_path, b.plan, b.hw, b.spec, b._llm) == ("/m.gguf", plan, HW, SPEC, None)
    assert b.plan is plan and b.hw is HW and b.spec is SPEC
    assert engine.log == []
    b.extra = 1  # ordinary instance attributes
    assert vars(b)["extra"] == 1


def test_chat_on_fresh_instance_loads_then_sends_one_user_message(engine, capsys):
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    assert b.chat("Hi") == "reply"
    assert capsys.readouterr().out == loading_lines("test-model", "CPU-only", 0, 32, "4,096", 8)
    assert engine.log == [
        ("Llama", {"model_path": "/m.gguf", "n_ctx": 4096, "n_gpu_layers": 0, "n_threads": 8, "verbose": True}),
        ("create_chat_completion",
         {"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 512, "temperature": 0.7}),
    ]
    b.chat("Again")
    assert capsys.readouterr().out == "" and len(engine.log) == 3  # loaded once


@pytest.mark.parametrize(
    "gpu, cpu, context, mode, printed",
    [(0, 32, 2048, "CPU-only", "2,048"), (33, 0, 131072, "GPU+CPU", "131,072"), (10, 22, 512, "GPU+CPU", "512")],
)
def test_loading_lines_and_engine_keywords_follow_the_plan(engine, capsys, gpu, cpu, context, mode, printed):
    b = VelmoraBackend("/m.gguf", make_plan(gpu, cpu, context), HW, SPEC)
    assert b.load() is None
    assert capsys.readouterr().out == loading_lines("test-model", mode, gpu, cpu, printed, 8)
    assert engine.log[0][1] == {"model_path": "/m.gguf", "n_ctx": context, "n_gpu_layers": gpu, "n_threads": 8,
                                "verbose": True}
    assert isinstance(b._llm, FakeEngine)


def test_loading_lines_keep_a_model_name_that_is_not_utf8(engine, monkeypatch):
    # A name taken from a file name with undecodable bytes; sys.stdout decides how to show it.
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    b = VelmoraBackend("/m.gguf", make_plan(), HW, dataclasses.replace(SPEC, name="caf\udce9.gguf"))
    assert b.chat("Hi") == "reply"
    assert out.getvalue() == loading_lines("caf\udce9.gguf", "CPU-only", 0, 32, "4,096", 8)


@pytest.mark.parametrize("verbose, passed", [(False, False), (0, False), ([], False), ("yes", True), (1, True)])
def test_verbose_is_taken_for_its_truth(engine, capsys, verbose, passed):
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    b.load(verbose=verbose)
    assert engine.log[0][1]["verbose"] is passed
    assert (capsys.readouterr().out != "") is passed


def test_complete_defaults_and_result_checks(engine, capsys):
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    assert b.complete("Once") == "completed"
    assert "  Model loaded.\n" in capsys.readouterr().out
    assert engine.log[1] == ("call", ("Once",), {"max_tokens": 256, "temperature": 0.7})

    engine.replies["complete"] = {"choices": [{"text": None}]}
    assert b.complete("x") is None
    engine.replies["complete"] = {"choices": [{"text": 42}]}
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        b.complete("x")


def test_numbers_are_converted_before_reaching_the_engine(engine):
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    b.complete("x", 7.9, 1)
    b.chat("x", max_tokens=True, temperature=0)
    (_, _, complete_kwargs), (_, chat_kwargs) = engine.log[1], engine.log[2]
    assert complete_kwargs == {"max_tokens": 7, "temperature": 1.0}
    assert type(complete_kwargs["max_tokens"]) is int and type(complete_kwargs["temperature"]) is float
    assert (chat_kwargs["max_tokens"], chat_kwargs["temperature"]) == (1, 0.0)
    assert type(chat_kwargs["max_tokens"]) is int and type(chat_kwargs["temperature"]) is float


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: VelmoraBackend(b"/m.gguf", make_plan(), HW, SPEC),
         "Argument 'model_path' has incorrect type (expected str, got bytes)"),
        (lambda: VelmoraBackend("/m.gguf", make_plan(), HW),
         "__init__() takes exactly 5 positional arguments (4 given)"),
        (lambda: VelmoraBackend("/m.gguf", make_plan(), HW, SPEC, None),
         "__init__() takes exactly 5 positional arguments (6 given)"),
        (lambda: VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).complete(None),
         "Argument 'prompt' has incorrect type (expected str, got NoneType)"),
        (lambda: VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("x", "5"),
         "Argument 'max_tokens' has incorrect type (expected int, got str)"),
        (lambda: VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("x", temperature="hot"),
         "Argument 'temperature' has incorrect type (expected float, got str)"),
        (lambda: VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("x", 1, 0.5, False, 3),
         "chat() takes at most 5 positional arguments (6 given)"),
        (lambda: VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)._chat_stream([]),
         "_chat_stream() takes exactly 4 positional arguments (2 given)"),
        (lambda: VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).load(quiet=True),
         "load() got an unexpected keyword argument 'quiet'"),
    ],
)
def test_argument_errors(engine, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert [entry for entry in engine.log if entry[0] != "Llama"] == []  # nothing reached generation


def test_stream_hands_out_only_non_empty_content_in_order(engine):
    engine.replies["stream"] = [
        {"choices": [{"index": 0, "delta": {"role": "assistant"}}]},
        {"choices": [{"delta": {"content": "Hel"}}]},
        {"choices": [{"delta": {"content": ""}}]},
        {"choices": [{"finish_reason": None}]},
        {"choices": [{"delta": {"content": "lo"}}]},
        {"choices": [{"delta": {}, "finish_reason": "stop"}]},
    ]
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    assert list(b.chat("Hi", stream=True)) == ["Hel", "lo"]
    assert engine.log[1] == ("create_chat_completion", {
        "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 512, "temperature": 0.7, "stream": True})


def test_stream_loads_at_once_but_asks_the_engine_only_for_the_first_piece(engine, capsys):
    engine.replies["stream"] = [{"choices": [{"delta": {"content": "a"}}]}]
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    pieces = b.chat("Hi", 5, 0.1, stream=True)
    assert "  Model loaded.\n" in capsys.readouterr().out
    assert [entry[0] for entry in engine.log] == ["Llama"]
    assert iter(pieces) is pieces
    del b  # the stream keeps what it needs
    assert next(pieces) == "a"
    assert engine.log[1][1]["max_tokens"] == 5
    with pytest.raises(StopIteration):
        next(pieces)

    never = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("Hi", stream=True)
    del never
    gc.collect()
    assert [entry[0] for entry in engine.log] == ["Llama", "create_chat_completion", "Llama"]


def test_stream_reads_the_engine_when_the_first_piece_is_asked_for(engine):
    engine.replies["stream"] = [{"choices": [{"delta": {"content": "x"}}]}]
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    b.load(verbose=False)
    pieces = b._chat_stream([{"role": "system", "content": "s"}], 3, 0.0)
    b.load(verbose=False)  # a newer engine replaces the first before the stream starts
    assert list(pieces) == ["x"]
    assert engine.log[-1] == ("create_chat_completion", {
        "messages": [{"role": "system", "content": "s"}], "max_tokens": 3, "temperature": 0.0, "stream": True})
    assert [entry[0] for entry in engine.log] == ["Llama", "Llama", "create_chat_completion"]


@pytest.mark.parametrize(
    "replies, call, error",
    [
        ({"chat": {"choices": []}}, lambda b: b.chat("x"), IndexError),
        ({"chat": {"choices": [{"message": {}}]}}, lambda b: b.chat("x"), KeyError),
        ({"complete": {}}, lambda b: b.complete("x"), KeyError),
        ({"stream": [{"choices": [{"delta": {"content": "a"}}]}, {"id": 1}]}, lambda b: list(b.chat("x", stream=True)),
         KeyError),
    ],
)
def test_malformed_engine_results_raise_the_host_errors(engine, replies, call, error):
    engine.replies.update(replies)
    with pytest.raises(error):
        call(VelmoraBackend("/m.gguf", make_plan(), HW, SPEC))


def test_stream_stays_finished_after_an_error(engine):
    engine.replies["stream"] = [{"choices": [{"delta": {"content": "a"}}]}, {}, {"choices": [{"delta": {"content": "b"}}]}]
    pieces = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("x", stream=True)
    assert next(pieces) == "a"
    with pytest.raises(KeyError):
        next(pieces)
    assert list(pieces) == []


def test_a_stream_kept_on_its_instance_does_not_keep_the_model_alive(engine):
    engine.replies["stream"] = [{"choices": [{"delta": {"content": "a"}}]}, {"choices": [{"delta": {"content": "b"}}]}]
    started = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    started.pieces = started.chat("x", stream=True)
    assert next(started.pieces) == "a"
    instance = weakref.ref(started)
    del started
    assert instance() is None  # freed at once: once running, the stream holds only the chunks

    waiting = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    waiting.pieces = waiting.chat("x", stream=True)  # a cycle until the stream starts
    instance, model = weakref.ref(waiting), weakref.ref(waiting._llm)
    del waiting
    gc.collect()
    assert instance() is None and model() is None


@pytest.mark.parametrize("reach_back", [next, lambda pieces: pieces.close()], ids=["next", "close"])
def test_stream_refuses_to_be_reentered_from_a_chunk(engine, reach_back):
    class Reaching(dict):
        def __getitem__(self, key):
            reach_back(pieces)
            return dict.__getitem__(self, key)

    engine.replies["stream"] = [{"choices": [{"delta": {"content": ""}}]},
                                Reaching(choices=[{"delta": {"content": "a"}}])]
    pieces = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("x", stream=True)
    with pytest.raises(ValueError, match="^generator already executing$"):
        next(pieces)
    assert list(pieces) == []  # finished, as a generator is after an error


STILL_OPEN = "^a stream of this VelmoraBackend is still open: read it to the end or close\\(\\) it first$"


@pytest.mark.parametrize("end", [list, lambda pieces: pieces.close(), lambda pieces: pieces.throw(KeyError)],
                         ids=["read-to-the-end", "close", "throw"])
def test_one_open_stream_per_instance(engine, end):
    engine.replies["stream"] = [{"choices": [{"delta": {"content": c}}]} for c in "ab"]
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    first, waiting = b.chat("x", stream=True), b.chat("y", stream=True)
    assert next(first) == "a"
    for use in (lambda: b.complete("x"), lambda: b.chat("x"), lambda: b.chat("x", stream=True), lambda: next(waiting)):
        with pytest.raises(RuntimeError, match=STILL_OPEN):
            use()
    assert next(first) == "b"  # the open stream goes on undisturbed
    with contextlib.suppress(KeyError):
        end(first)
    assert b.complete("x") == "completed" and list(b.chat("x", stream=True)) == ["a", "b"]
    # Nothing refused reached the engine.
    assert [entry[0] for entry in engine.log] == ["Llama", "create_chat_completion", "call", "create_chat_completion"]


@pytest.mark.parametrize("drop", ["del", "error"])
def test_a_dropped_or_failed_stream_frees_the_instance(engine, drop):
    engine.replies["stream"] = [{"choices": [{"delta": {"content": "a"}}]}, {}]
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    pieces = b.chat("x", stream=True)
    assert next(pieces) == "a"
    if drop == "del":
        del pieces
    else:
        with pytest.raises(KeyError):
            next(pieces)  # the malformed chunk ends the stream with the host's error
    assert b.complete("x") == "completed"


def test_token_budgets_too_large_for_the_engine_are_clamped(engine):
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    b.complete("x", max_tokens=2**70)
    b.chat("x", max_tokens=-(2**70))
    assert [entry[2 if entry[0] == "call" else 1]["max_tokens"] for entry in engine.log[1:]] == [2**63 - 1, -(2**63)]


def test_stream_is_a_generator(engine):
    import collections.abc

    engine.replies["stream"] = [{"choices": [{"delta": {"content": c}}]} for c in "abc"]
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    pieces = b.chat("x", stream=True)
    assert isinstance(pieces, collections.abc.Generator) and issubclass(type(pieces), collections.abc.Generator)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        pieces.send(1)
    assert pieces.send(None) == "a" and pieces.send("ignored") == "b" and next(pieces) == "c"
    with pytest.raises(StopIteration):
        pieces.send(None)
    assert pieces.close() is None


@pytest.mark.parametrize(
    "args, raised",
    [((KeyError,), KeyError()), ((KeyError("k"),), KeyError("k")), ((ValueError, "v"), ValueError("v")),
     ((ValueError, ("a", "b")), ValueError("a", "b")), ((GeneratorExit,), GeneratorExit())],
    ids=["class", "instance", "class-and-value", "class-and-args", "generator-exit"],
)
def test_stream_throw_raises_there_and_ends_it(engine, args, raised):
    engine.replies["stream"] = [{"choices": [{"delta": {"content": c}}]} for c in "ab"]
    pieces = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("x", stream=True)
    assert next(pieces) == "a"
    with pytest.raises(type(raised)) as err:
        pieces.throw(*args)
    assert err.value.args == raised.args
    assert list(pieces) == []  # finished, as a generator the exception went through
    with pytest.raises(KeyError):  # a finished generator raises what is thrown in
        pieces.throw(KeyError)


def test_stream_throw_argument_errors(engine):
    pieces = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("x", stream=True)
    for args, message in [((), "throw expected at least 1 argument, got 0"),
                          ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
                          ((KeyError("k"), "v"), "instance exception may not have a separate value"),
                          ((KeyError, None, 3), "throw() third argument must be a traceback object")]:
        with pytest.raises(TypeError) as err:
            pieces.throw(*args)
        assert str(err.value) == message
    assert engine.log == [entry for entry in engine.log if entry[0] == "Llama"]  # never started


def test_chat_returns_the_content_unchanged(engine):
    engine.replies["chat"] = {"choices": [{"message": {"content": None}}]}
    assert VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).chat("x") is None


@pytest.mark.parametrize("missing", [None, "module without Llama"])
def test_missing_binding_raises_the_install_message(monkeypatch, capsys, missing):
    monkeypatch.setitem(sys.modules, "llama_cpp", None if missing is None else types.ModuleType("llama_cpp"))
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    for call in (b.load, lambda: b.complete("x"), lambda: b.chat("x", stream=True)):
        with pytest.raises(ImportError) as err:
            call()
        assert str(err.value) == INSTALL_MESSAGE
    assert b._llm is None
    assert capsys.readouterr().out == ""


def test_module_loads_without_the_binding():
    import subprocess

    code = ("import sys; sys.modules['llama_cpp'] = None\n"
            "from velmora.engine import backend\n"
            "print(backend.VelmoraBackend.__name__, backend.InferencePlan.__name__, backend.ModelSpec.__name__,"
            " backend.HardwareProfile.__name__)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.split() == ["VelmoraBackend", "InferencePlan", "ModelSpec", "HardwareProfile"], result.stderr


def test_load_again_replaces_the_engine_and_a_failed_load_keeps_it(engine):
    b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
    b.load(False)
    first = b._llm
    first_ref = weakref.ref(first)
    b.load(False)
    assert b._llm is not first and [entry[0] for entry in engine.log] == ["Llama", "Llama"]
    del first
    assert first_ref() is None  # the old engine is dropped

    second = b._llm

    def failing(**kwargs):
        raise ValueError("Model path does not exist: /m.gguf")

    engine.module.Llama = failing
    with pytest.raises(ValueError, match="Model path does not exist"):
        b.load(False)
    assert b._llm is second


def test_dropping_the_instance_releases_the_engine(engine):
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        b = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
        b.load(False)
        engine_ref = weakref.ref(b._llm)
        del b
        gc.collect()
        assert engine_ref() is None

        kept = VelmoraBackend("/m.gguf", make_plan(), HW, SPEC)
        kept.load(False)
        kept.__del__()  # what the host calls on destruction: the handle goes away
        assert not hasattr(kept, "_llm")

        VelmoraBackend("/m.gguf", make_plan(), HW, SPEC).__del__()  # never loaded: nothing to do
        with pytest.raises(TypeError):
            VelmoraBackend(1, make_plan(), HW, SPEC)  # half-built instance is dropped quietly
        gc.collect()
    finally:
        sys.unraisablehook = hook
    assert unraisable == []


def test_subclass_overrides_are_honoured(engine):
    class Quiet(VelmoraBackend):
        def load(self, verbose=True):
            super().load(False)

        def _chat_stream(self, messages, max_tokens, temperature):
            return iter(["override", messages[0]["content"]])

    q = Quiet("/m.gguf", make_plan(), HW, SPEC)
    assert list(q.chat("Hi", stream=True)) == ["override", "Hi"]
    assert engine.log[0][1]["verbose"] is False


def test_documentation():
    assert backend.__doc__.startswith("Velmora Backend \u2014 wraps llama-cpp-python with auto-optimization.")
    docs = {name: getattr(VelmoraBackend, name).__doc__ for name in ("load", "complete", "chat", "_chat_stream")}
    assert docs == {"load": "Load model with optimized settings from plan.", "complete": "Text completion.",
                    "chat": "Chat completion.", "_chat_stream": "Streaming chat."}


@pytest.mark.parametrize("stream", [False, True])
def test_run_command_shows_the_reply_with_its_control_characters_escaped(engine, monkeypatch, capsys, stream):
    from velmora import cli

    from velmora.engine import measure

    reply = ["hi\x1b]0;owned\x07", "\nthere\x9b2J"]

    def hostile_reply(backend, messages, sampling, on_piece=None, load_s=0.0):
        for piece in reply if on_piece else ():
            on_piece(piece)
        return measure.Reply("".join(reply), measure.ReplyStats(1, 2, 0.1, 10.0, 20.0, load_s, 1.0, "stop", 7))

    monkeypatch.setattr(measure, "measured_chat", hostile_reply)
    assert cli.main(["run", "-p", "x", *(["--stream"] if stream else [])]) == 0
    out = capsys.readouterr().out
    assert "  Model loaded.\n\nhi\\x1b]0;owned\\x07\nthere\\x9b2J\n" in out and "\x1b" not in out
