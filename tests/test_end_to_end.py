"""The local road on the real llama.cpp engine with the bundled tiny model: hardware,
model spec, plan, load, completion, chat, streamed chat, eviction on the live context,
and the `velmora run` command. The tiny model is untrained, so only the shape of its
text is checked, never the words.
"""

import subprocess
import sys

import pytest

from velmora.commands._shared import BUNDLED_MODEL

pytest.importorskip("llama_cpp", reason="the llama.cpp binding (llama-cpp-python) is not installed")

MODEL = str(BUNDLED_MODEL)
CONTEXT = 512


@pytest.fixture(scope="module")
def road():
    from velmora.engine.hardware import detect_hardware
    from velmora.engine.planner import plan_inference
    from velmora.engine.reader import gguf_to_model_spec

    hw = detect_hardware()
    spec = gguf_to_model_spec(MODEL)
    plan = plan_inference(spec, hw, CONTEXT)
    return hw, spec, plan


@pytest.fixture(scope="module")
def loaded(road):
    from velmora.engine.backend import VelmoraBackend

    hw, spec, plan = road
    backend = VelmoraBackend(MODEL, plan, hw, spec)
    backend.load(verbose=False)
    return backend


def test_the_bundled_model_reads_and_plans(road):
    hw, spec, plan = road
    assert (spec.name, spec.n_layers, spec.n_heads, spec.n_kv_heads, spec.head_dim, spec.context_length) == (
        "tiny-llama", 2, 4, 2, 16, 2048)
    assert spec.file_size_mb >= 1
    assert plan.max_context == CONTEXT
    assert plan.n_gpu_layers + plan.n_cpu_layers == 2


def test_loading_applies_the_plan_to_the_engine(road, capsys):
    from velmora.engine.backend import VelmoraBackend

    hw, spec, plan = road
    backend = VelmoraBackend(MODEL, plan, hw, spec)
    answer = backend.complete("hello world, the model", max_tokens=12, temperature=0)
    mode = "GPU+CPU" if plan.n_gpu_layers > 0 else "CPU-only"
    assert capsys.readouterr().out == (
        f"  Loading tiny-llama ({mode})...\n  Layers: {plan.n_gpu_layers} GPU + {plan.n_cpu_layers} CPU\n"
        f"  Context: {CONTEXT} tokens\n  Threads: {hw.cpu_cores}\n  Model loaded.\n\n")
    assert isinstance(answer, str) and answer.strip()
    llm = backend._llm
    assert type(llm).__module__.startswith("llama_cpp")
    assert (llm.n_ctx(), llm.n_threads, llm.model_path) == (CONTEXT, hw.cpu_cores, MODEL)


def test_complete_and_chat_return_generated_text(loaded):
    text = loaded.complete("the river and the stone", max_tokens=16, temperature=0.7)
    reply = loaded.chat("Hello", max_tokens=16, temperature=0.7)
    for answer in (text, reply):
        assert isinstance(answer, str) and len(answer.split()) >= 2


def test_streamed_pieces_join_to_the_same_reply(loaded):
    reply = loaded.chat("Hello there", max_tokens=24, temperature=0)
    pieces = list(loaded.chat("Hello there", max_tokens=24, temperature=0, stream=True))
    assert len(pieces) > 1 and all(isinstance(p, str) and p for p in pieces)
    assert "".join(pieces) == reply


def test_a_second_use_while_a_stream_is_open_is_refused_not_fatal(loaded):
    # On the real engine two interleaved streams, or a completion inside one, abort the
    # interpreter in llama.cpp: the backend refuses them until the stream ends.
    first = loaded.chat("Hello there", max_tokens=24, temperature=0, stream=True)
    waiting = loaded.chat("Hi", max_tokens=4, temperature=0, stream=True)
    head = next(first)
    for use in (lambda: next(waiting), lambda: loaded.chat("Hi", stream=True), lambda: loaded.complete("Hi")):
        with pytest.raises(RuntimeError, match="still open"):
            use()
    rest = list(first)
    assert head + "".join(rest) == loaded.chat("Hello there", max_tokens=24, temperature=0)


def test_measured_replies_are_the_contract_replies_with_their_figures(loaded):
    from velmora.engine.measure import Sampling, measured_chat

    pieces = []
    reply = measured_chat(loaded, [{"role": "user", "content": "Hello there"}],
                          Sampling(max_tokens=24, temperature=0), on_piece=pieces.append, load_s=0.5)
    assert reply.text == "".join(pieces) == loaded.chat("Hello there", max_tokens=24, temperature=0)
    stats = reply.stats
    assert (stats.generated_tokens, stats.finish_reason, stats.load_s) == (24, "length", 0.5)
    assert stats.prompt_tokens > len(loaded._llm.tokenize(b"Hello there", add_bos=False))  # with the template's
    assert stats.time_to_first_token_s > 0 and stats.generation_tps > 0 and stats.peak_rss_mb > 0
    assert "generate" not in vars(loaded._llm)  # the engine is left as it was


def test_eviction_removes_tokens_from_the_live_context(loaded):
    eviction = pytest.importorskip("velmora.cache.eviction", reason="velmora.cache.eviction is not built yet")
    import llama_cpp

    llm = loaded._llm
    prompt = " ".join(["the garden window and the paper music"] * 40)
    loaded.complete(prompt, max_tokens=1, temperature=0)
    n_tokens = llm.n_tokens
    assert n_tokens > 256

    memory = llm._ctx.memory
    highest = llama_cpp.llama_memory_seq_pos_max(memory, 0)
    evictor = eviction.AttentionSinkEvictor(eviction.EvictionConfig(
        sink_tokens=4, window_size=64, max_cache_tokens=256, eviction_batch=64))
    removed = evictor.apply_eviction(llm)
    assert removed == 64
    assert evictor.total_tokens == n_tokens - 64
    # The sinks stay at the front and the later positions closed the gap.
    assert llama_cpp.llama_memory_seq_pos_min(memory, 0) == 0
    assert llama_cpp.llama_memory_seq_pos_max(memory, 0) == highest - 64
    assert loaded.chat("Hello", max_tokens=8, temperature=0).strip()


def velmora(*args):
    return subprocess.run([sys.executable, "-m", "velmora", "run", *args], capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("stream", [False, True])
def test_run_command_answers_with_the_bundled_model(stream):
    result = velmora(MODEL, "-p", "Hello", "--max-tokens", "12", "--temperature", "0",
                     *(["--stream"] if stream else []))
    assert (result.returncode, result.stderr) == (0, "")
    out = result.stdout
    assert "Velmora Inference Plan \u2014 tiny-llama" in out
    # The bundled model's context (2048) caps the default of 4096.
    assert "  Context: 2,048 tokens\n" in out and "  Threads: " in out
    reply, stats, end = out.split("  Model loaded.\n\n", 1)[1].rsplit("\n", 2)
    assert len(reply.split()) >= 2 and end == ""
    assert stats.startswith("[") and "12 generated" in stats and "finish length" in stats
