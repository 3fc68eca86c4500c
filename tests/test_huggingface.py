"""HuggingFaceBackend on the real transformers, torch and huggingface_hub, with a tiny
llama-style model the tests build offline (tests/hf_model.py).

Packages are blocked (None in sys.modules) only to show what happens when they are missing.
"""

import gc
import os
import subprocess
import sys
import threading
import weakref

import pytest

from velmora.backends.base import BackendAdapter, BackendInfo, BackendStats, GenerationConfig
from velmora.backends.huggingface import HuggingFaceBackend

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

from hf_model import write_model, write_pickled_model  # noqa: E402

HELLO = [{"role": "user", "content": "hello the cat"}]
INSTALL = "pip install transformers torch"


def child_env():
    """The environment for a child interpreter: the same package search path, made absolute."""
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    return str(write_model(tmp_path_factory.mktemp("tiny-llama")))


@pytest.fixture(scope="session")
def pickled_dir(tmp_path_factory):
    return str(write_pickled_model(tmp_path_factory.mktemp("tiny-llama-pickled")))


@pytest.fixture(scope="module")
def shared(model_dir):
    """One loaded adapter for the tests that only read from it."""
    backend = HuggingFaceBackend()
    backend.load(model_dir)
    return backend


@pytest.fixture
def loaded(model_dir):
    """A loaded adapter of its own, for tests that change it."""
    backend = HuggingFaceBackend()
    backend.load(model_dir)
    return backend


def live_transformers():
    """The transformers module the adapter imports: transformers puts a new module object
    into sys.modules once its pipelines are imported."""
    import transformers.pipelines  # noqa: F401

    return sys.modules["transformers"]


def greedy(max_tokens):
    return GenerationConfig(temperature=0.0, max_tokens=max_tokens)


def direct_reply(pipe, messages, max_tokens):
    """What the model generates greedily when driven without the adapter or the pipeline."""
    ids = pipe.tokenizer.apply_chat_template(messages, add_generation_prompt=True, return_tensors="pt")
    if not isinstance(ids, torch.Tensor):
        ids = ids["input_ids"]
    out = pipe.model.generate(input_ids=ids, max_new_tokens=max_tokens, do_sample=False)
    return pipe.tokenizer.decode(out[0, ids.shape[1]:], skip_special_tokens=True)


class Recorder:
    """Forwards calls to `target` and keeps their arguments as they were passed
    (mappings copied: the library fills in the ones it is given)."""

    def __init__(self, target):
        self.target, self.calls = target, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, {k: dict(v) if isinstance(v, dict) else v for k, v in kwargs.items()}))
        return self.target(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.target, name)


def worker_failure(model, after_calls):
    """Makes the model's forward pass fail on worker threads after `after_calls` passes there;
    the caller's own thread (the chat fallback) is left alone."""
    count = [0]

    def hook(module, args):
        if threading.current_thread() is threading.main_thread():
            return
        count[0] += 1
        if count[0] > after_calls:
            raise RuntimeError("generation failed")

    return model.register_forward_pre_hook(hook)


@pytest.fixture
def new_threads():
    """Lists the threads started since the test began that are still running."""
    before = set(threading.enumerate())
    return lambda: [t for t in threading.enumerate() if t not in before]


# --- without a model ---------------------------------------------------------------------

def test_fresh_adapter():
    backend = HuggingFaceBackend()
    assert isinstance(backend, BackendAdapter)
    assert HuggingFaceBackend.__doc__ == "HuggingFace transformers pipeline backend."
    assert (backend.name, backend.is_loaded, backend._pipeline, backend._model_name) == ("huggingface", False, None, "")
    assert backend.stats() == BackendStats(model_name="")
    models = backend.list_models()
    assert models == [] and models is not backend.list_models()


def test_detect_reports_the_installed_version():
    assert HuggingFaceBackend().detect() == BackendInfo(name="huggingface", version=transformers.__version__,
                                                        available=True, details="transformers " + transformers.__version__)


def test_detect_without_transformers(monkeypatch):
    monkeypatch.setitem(sys.modules, "transformers", None)
    info = HuggingFaceBackend().detect()
    assert (info.name, info.version, info.available, info.details) == ("huggingface", "", False, INSTALL)


@pytest.mark.parametrize("missing", ["transformers", "torch"])
def test_load_without_the_packages(monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    backend = HuggingFaceBackend()
    with pytest.raises(RuntimeError, match=f"^{INSTALL}$") as raised:
        backend.load("some/model")
    assert isinstance(raised.value.__context__, ImportError)
    assert (backend.is_loaded, backend._model_name) == (False, "")


@pytest.mark.parametrize("call, message", [
    (lambda b: b.load(1), "Argument 'model_ref' has incorrect type (expected str, got int)"),
    (lambda b: b.load("m", n_ctx="4096"), "Argument 'n_ctx' has incorrect type (expected int, got str)"),
    (lambda b: b.load("m", n_gpu_layers=10), "load() got an unexpected keyword argument 'n_gpu_layers'"),
    (lambda b: b.pull(b"m"), "Argument 'model_name' has incorrect type (expected str, got bytes)"),
    (lambda b: b.chat("hello"), "Argument 'messages' has incorrect type (expected list, got str)"),
    (lambda b: b.stream(("hello",)), "Argument 'messages' has incorrect type (expected list, got tuple)"),
])
def test_arguments_are_checked(call, message):
    with pytest.raises(TypeError) as raised:
        call(HuggingFaceBackend())
    assert str(raised.value) == message


def test_chat_and_stream_without_a_model():
    backend = HuggingFaceBackend()
    with pytest.raises(RuntimeError, match="^No model loaded$"):
        backend.chat(HELLO)
    pieces = backend.stream(HELLO)  # nothing runs yet
    with pytest.raises(RuntimeError, match="^No model loaded$"):
        next(pieces)


def test_unload_on_an_empty_adapter_does_not_touch_torch(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    backend = HuggingFaceBackend()
    backend.unload()
    assert (backend.is_loaded, backend._model_name) == (False, "")


# --- pull through the hub library, offline -------------------------------------------------

@pytest.fixture
def hub_cache(tmp_path, monkeypatch):
    """An offline hub cache holding one repository, "velmora/tiny"."""
    import huggingface_hub.constants as constants

    cache = tmp_path / "hub"
    snapshot = cache / "models--velmora--tiny" / "snapshots" / ("0" * 40)
    snapshot.mkdir(parents=True)
    (snapshot / "config.json").write_text("{}")
    (cache / "models--velmora--tiny" / "refs").mkdir()
    (cache / "models--velmora--tiny" / "refs" / "main").write_text("0" * 40)
    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", True)
    monkeypatch.setattr(constants, "HF_HUB_CACHE", str(cache))
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    return snapshot


def test_pull_returns_the_local_folder_of_a_cached_repository(hub_cache):
    called = []
    assert HuggingFaceBackend().pull("velmora/tiny", progress_callback=called.append) == str(hub_cache)
    assert called == []


@pytest.mark.parametrize("blocked", [None, "huggingface_hub"])
def test_pull_failures_return_the_name_unchanged(hub_cache, monkeypatch, blocked):
    if blocked:
        monkeypatch.setitem(sys.modules, blocked, None)
    name = "velmora/not-there"
    assert HuggingFaceBackend().pull(name) is name


# --- on the tiny model --------------------------------------------------------------------

def test_load_builds_the_pipeline_with_exactly_four_keywords(model_dir, monkeypatch):
    factory = Recorder(transformers.pipeline)
    monkeypatch.setattr(live_transformers(), "pipeline", factory)
    backend = HuggingFaceBackend()
    assert backend.load(model_dir, n_ctx=77) is None
    [(args, kwargs)] = factory.calls
    assert args == ("text-generation",)
    assert kwargs == {"model": model_dir, "torch_dtype": torch.float32, "device_map": "auto",
                      "model_kwargs": {"use_safetensors": True}}
    assert backend.is_loaded and backend.stats() == BackendStats(model_name=model_dir)
    assert backend._pipeline.model.dtype == torch.float32


def test_with_cuda_load_asks_for_float16_and_unload_empties_the_cache(monkeypatch):
    # No CUDA device here: torch's answer and the factory are stood in for.
    made, emptied = [], []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: emptied.append(True))
    monkeypatch.setattr(live_transformers(), "pipeline", lambda *args, **kwargs: made.append(kwargs) or "pipe")
    backend = HuggingFaceBackend()
    backend.load("org/model")
    assert made[0]["torch_dtype"] is torch.float16 and backend._pipeline == "pipe"
    backend.unload()
    assert emptied == [True] and not backend.is_loaded


def test_unload_ignores_a_failing_cache_release(monkeypatch):
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: 1 / 0)
    backend = HuggingFaceBackend()
    backend._pipeline = object()
    backend.unload()
    assert not backend.is_loaded


def test_load_refuses_a_pickled_checkpoint_and_keeps_the_earlier_model(loaded, model_dir, pickled_dir):
    before = loaded._pipeline
    with pytest.raises((OSError, ValueError), match="model.safetensors"):
        loaded.load(pickled_dir)
    assert loaded._pipeline is before
    assert loaded.stats().model_name == pickled_dir
    fresh = HuggingFaceBackend()
    with pytest.raises((OSError, ValueError), match="model.safetensors"):
        fresh.load(pickled_dir)
    assert not fresh.is_loaded


def test_chat_equals_what_the_model_generates_directly(shared):
    reply = shared.chat(HELLO, greedy(12))
    assert isinstance(reply, str) and reply
    assert reply == direct_reply(shared._pipeline, HELLO, 12)


@pytest.mark.parametrize("config, expected", [
    (None, {"max_new_tokens": 512, "temperature": 0.7, "top_p": 0.9, "do_sample": True}),
    (GenerationConfig(temperature=0.0, top_p=0.5, max_tokens=3),
     {"max_new_tokens": 3, "temperature": 0.0, "top_p": 0.5, "do_sample": False}),
])
def test_chat_calls_the_pipeline_with_the_config(loaded, config, expected):
    pipe = loaded._pipeline = Recorder(loaded._pipeline)
    loaded.chat(HELLO, config)
    [(args, kwargs)] = pipe.calls
    assert args == (HELLO,) and kwargs == expected


@pytest.mark.parametrize("form", ["mapping", "tensor"])
def test_stream_pieces_join_to_the_chat_reply(loaded, monkeypatch, form):
    # transformers 5 renders the chat template to a mapping, 4.x to the tensor of ids:
    # both must reach generate as the tensor, or every stream would be the chat fallback.
    reply = loaded.chat(HELLO, greedy(12))
    tokenizer = loaded._pipeline.tokenizer
    render = tokenizer.apply_chat_template

    def rendered(*args, **kwargs):
        out = render(*args, **kwargs)
        if form == "tensor":
            return out if isinstance(out, torch.Tensor) else out["input_ids"]
        return out if not isinstance(out, torch.Tensor) else transformers.BatchEncoding({"input_ids": out})

    monkeypatch.setattr(tokenizer, "apply_chat_template", rendered)
    generate = loaded._pipeline.model.generate = Recorder(loaded._pipeline.model.generate)
    pieces = list(loaded.stream(HELLO, greedy(12)))
    assert len(pieces) > 1
    assert "".join(pieces) == reply
    [(args, kwargs)] = generate.calls
    assert isinstance(kwargs.pop("input_ids"), torch.Tensor)
    assert isinstance(kwargs.pop("streamer"), transformers.TextIteratorStreamer)
    assert isinstance(kwargs.pop("stopping_criteria"), transformers.StoppingCriteriaList)
    assert kwargs == {"max_new_tokens": 12, "temperature": 0.0}


def test_stream_runs_nothing_until_the_first_piece(loaded, new_threads):
    generate = loaded._pipeline.model.generate = Recorder(loaded._pipeline.model.generate)
    pieces = loaded.stream(HELLO, greedy(4))
    assert generate.calls == [] and new_threads() == []
    next(pieces)
    assert len(generate.calls) == 1


@pytest.mark.parametrize("abandon", ["close", "drop"])
def test_an_abandoned_stream_stops_and_joins_its_worker(loaded, new_threads, abandon):
    steps = [0]
    loaded._pipeline.model.register_forward_pre_hook(lambda module, args: steps.__setitem__(0, steps[0] + 1))
    pieces = loaded.stream(HELLO, greedy(400))
    next(pieces)
    if abandon == "close":
        pieces.close()
    else:
        del pieces
        gc.collect()
    assert new_threads() == []
    assert steps[0] < 50  # not run on to 400 tokens


def test_a_failure_before_the_first_piece_falls_back_to_chat(loaded, new_threads):
    worker_failure(loaded._pipeline.model, after_calls=0)
    pieces = list(loaded.stream(HELLO, greedy(12)))
    assert [piece for piece in pieces if piece] == [loaded.chat(HELLO, greedy(12))]
    assert new_threads() == []


def test_a_failure_after_pieces_is_raised_not_followed_by_the_whole_reply(loaded, new_threads):
    worker_failure(loaded._pipeline.model, after_calls=6)
    pieces = []
    with pytest.raises(RuntimeError, match="generation failed"):
        for piece in loaded.stream(HELLO, greedy(40)):
            pieces.append(piece)
    assert pieces and "".join(pieces) != loaded.chat(HELLO, greedy(40))
    assert new_threads() == []


def test_unload_releases_the_model(loaded, model_dir):
    list(loaded.stream(HELLO, greedy(4)))
    model = weakref.ref(loaded._pipeline.model)
    assert loaded.unload() is None
    gc.collect()
    assert model() is None
    assert (loaded.is_loaded, loaded.stats().model_name) == (False, model_dir)


def test_unload_without_torch_is_quiet(loaded, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    loaded.unload()
    assert not loaded.is_loaded


def test_the_module_loads_and_works_without_the_runtime_packages():
    # A fresh interpreter where the three packages cannot be imported.
    code = (
        "import sys\n"
        "for name in ('transformers', 'torch', 'huggingface_hub'): sys.modules[name] = None\n"
        "from velmora.backends.huggingface import HuggingFaceBackend\n"
        "backend = HuggingFaceBackend()\n"
        "print(backend.detect().available, backend.pull('org/model'), backend.list_models(), backend.is_loaded)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env())
    assert (done.returncode, done.stdout) == (0, "False org/model [] False\n"), done.stderr
