"""Cost of VelmoraBackend over the llama.cpp binding it wraps, each against a baseline
measured in the same run:

1. chat: VelmoraBackend.chat against Llama.create_chat_completion on the same engine
   object (bundled tiny model, temperature 0, same max_tokens), interleaved repetitions;
2. streamed pieces on the real engine: iterating VelmoraBackend.chat(stream=True)
   against iterating the engine's chunks directly;
3. streamed pieces over a stand-in engine that yields pre-made chunks, which isolates
   the iterator's own cost per piece (also shown: a plain Python generator doing the
   same work).

Usage: python bench/bench_backend.py [--repeat N]
"""

import argparse
import statistics
import sys
import time
import types

from velmora.commands._shared import BUNDLED_MODEL
from velmora.engine.backend import VelmoraBackend
from velmora.engine.hardware import HardwareProfile
from velmora.engine.planner import InferencePlan, ModelSpec

MESSAGES = [{"role": "user", "content": "Hello"}]
MAX_TOKENS = 32
N_FAKE_PIECES = 2000


def records(context):
    plan = InferencePlan(n_gpu_layers=0, n_cpu_layers=2, kv_type_k="f16", kv_type_v="f16", kv_cache_mb=1,
                         max_context=context, use_eviction=False, eviction_strategy=None, est_prompt_tps=20.0,
                         est_gen_tps=2.0, est_total_memory_mb=2, warnings=[])
    hw = HardwareProfile(gpus=[], total_vram_mb=0, ram_mb=16384, cpu_cores=1, os="Linux", has_cuda=False)
    spec = ModelSpec(name="tiny-llama", file_size_mb=1, n_params_b=0.0, n_layers=2, n_heads=4, n_kv_heads=2,
                     head_dim=16, context_length=2048, is_moe=False)
    return plan, hw, spec


def interleaved(candidate, baseline, repeat):
    """Median seconds of each, alternating the two so drift hits both alike."""
    a, b = [], []
    for _ in range(repeat):
        for run, times in ((candidate, a), (baseline, b)):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
    return statistics.median(a), statistics.median(b)


def bench_real_engine(repeat):
    backend = VelmoraBackend(str(BUNDLED_MODEL), *records(512))
    backend.load(verbose=False)
    llm = backend._llm

    def direct_chat():
        return llm.create_chat_completion(messages=MESSAGES, max_tokens=MAX_TOKENS, temperature=0)

    assert backend.chat("Hello", MAX_TOKENS, 0) == direct_chat()["choices"][0]["message"]["content"]
    ours, base = interleaved(lambda: backend.chat("Hello", MAX_TOKENS, 0), direct_chat, repeat)
    print(f"chat, tiny model, {MAX_TOKENS} tokens: VelmoraBackend.chat {ours * 1e3:.3f} ms, "
          f"Llama.create_chat_completion {base * 1e3:.3f} ms, ratio {ours / base:.4f} "
          f"({(ours / base - 1) * 100:+.2f}%)")

    n_pieces = sum(1 for _ in backend.chat("Hello", MAX_TOKENS, 0, stream=True))

    def direct_stream():
        for _ in llm.create_chat_completion(messages=MESSAGES, max_tokens=MAX_TOKENS, temperature=0, stream=True):
            pass

    def our_stream():
        for _ in backend.chat("Hello", MAX_TOKENS, 0, stream=True):
            pass

    ours, base = interleaved(our_stream, direct_stream, repeat)
    print(f"stream, tiny model, {n_pieces} pieces: VelmoraBackend {ours * 1e3:.3f} ms, engine chunks directly "
          f"{base * 1e3:.3f} ms, ratio {ours / base:.4f}, difference per piece {(ours - base) / n_pieces * 1e6:+.2f} us "
          f"(engine noise included)")


def bench_iterator(repeat):
    chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant"}, "finish_reason": None}]}]
    chunks += [{"choices": [{"index": 0, "delta": {"content": f" w{i}"}, "finish_reason": None}]}
               for i in range(N_FAKE_PIECES)]
    chunks.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "length"}]})

    class PremadeEngine:
        def __init__(self, **kwargs):
            pass

        def create_chat_completion(self, **kwargs):
            return iter(chunks)

    module = types.ModuleType("llama_cpp")
    module.Llama = PremadeEngine
    saved = sys.modules.get("llama_cpp")
    sys.modules["llama_cpp"] = module
    try:
        backend = VelmoraBackend("/premade.gguf", *records(512))
        backend.load(verbose=False)
    finally:
        if saved is None:
            del sys.modules["llama_cpp"]
        else:
            sys.modules["llama_cpp"] = saved
    engine = backend._llm

    def direct():
        for _ in engine.create_chat_completion(messages=MESSAGES, max_tokens=MAX_TOKENS, temperature=0, stream=True):
            pass

    def ours():
        for _ in backend.chat("Hello", MAX_TOKENS, 0, stream=True):
            pass

    def python_generator():
        def pieces():
            for chunk in engine.create_chat_completion(messages=MESSAGES, max_tokens=MAX_TOKENS, temperature=0,
                                                       stream=True):
                content = chunk["choices"][0].get("delta", {}).get("content", "")
                if content:
                    yield content

        for _ in pieces():
            pass

    assert sum(1 for _ in backend.chat("Hello", stream=True)) == N_FAKE_PIECES
    ours_t, base_t = interleaved(ours, direct, repeat)
    py_t, base2_t = interleaved(python_generator, direct, repeat)
    per_piece = (ours_t - base_t) / N_FAKE_PIECES * 1e6
    py_per_piece = (py_t - base2_t) / N_FAKE_PIECES * 1e6
    print(f"stream iterator over {N_FAKE_PIECES} pre-made chunks: VelmoraBackend {ours_t * 1e3:.3f} ms, "
          f"chunks directly {base_t * 1e3:.3f} ms: {per_piece:.3f} us added per piece "
          f"(a Python generator doing the same adds {py_per_piece:.3f} us, ratio {per_piece / py_per_piece:.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=200, help="repetitions of each measurement (200)")
    args = parser.parse_args()
    bench_iterator(args.repeat)
    bench_real_engine(args.repeat)


if __name__ == "__main__":
    main()
