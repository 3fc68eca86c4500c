"""Does `velmora bench` measure the engine's real generation speed? Its measurement
(velmora.engine.measure.bench_engine, what the command runs) against timing the same
decoding directly through llama-cpp-python's low-level calls (llama_decode of one token at a
time from an empty context) on the same loaded model, same thread count, alternating rounds
in one run.

Usage: python bench/bench_generation.py [MODEL.gguf] [-n TOKENS] [--rounds N]
(default model: the installed SmolLM2-135M-Instruct, else the bundled tiny model)
"""

import argparse
import contextlib
import ctypes
import io
import statistics
import time

import llama_cpp

from velmora.commands._shared import BUNDLED_MODEL, packaged_model
from velmora.engine.backend import VelmoraBackend
from velmora.engine.hardware import detect_hardware
from velmora.engine.measure import bench_engine, bench_tokens
from velmora.engine.planner import plan_inference
from velmora.engine.reader import gguf_to_model_spec


def direct_generation_tps(llm, tokens):
    """Tokens per second of decoding `tokens` one by one with llama_decode, empty context first."""
    memory = llama_cpp.llama_get_memory(llm.ctx)
    llama_cpp.llama_memory_clear(memory, True)
    token = (llama_cpp.llama_token * 1)()
    start = time.perf_counter()
    for value in tokens:
        token[0] = value
        if llama_cpp.llama_decode(llm.ctx, llama_cpp.llama_batch_get_one(ctypes.cast(token, ctypes.POINTER(
                llama_cpp.llama_token)), 1)) != 0:
            raise RuntimeError("llama_decode failed")
    return len(tokens) / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model", nargs="?", default=str(packaged_model() or BUNDLED_MODEL))
    parser.add_argument("-n", type=int, default=128, help="tokens generated per round (128)")
    parser.add_argument("--rounds", type=int, default=6)
    args = parser.parse_args()

    hw = detect_hardware()
    spec = gguf_to_model_spec(args.model)
    backend = VelmoraBackend(args.model, plan_inference(spec, hw, args.n + 8), hw, spec)
    with contextlib.redirect_stderr(io.StringIO()):
        backend.load(False)
    llm = backend._llm
    tokens = bench_tokens(llm, args.n)
    direct_generation_tps(llm, tokens)  # warm-up
    velmora, direct = [], []
    for _ in range(args.rounds):
        velmora.append(bench_engine(llm, 0, args.n, 1).generation_tps_mean)
        direct.append(direct_generation_tps(llm, tokens))
    ratios = [v / d for v, d in zip(velmora, direct)]
    print(f"model {spec.name}, {hw.cpu_cores} threads, {args.n} tokens per round, {args.rounds} rounds")
    print(f"  velmora bench generation: median {statistics.median(velmora):.1f} tok/s "
          f"(range {min(velmora):.1f} to {max(velmora):.1f})")
    print(f"  llama_decode directly:    median {statistics.median(direct):.1f} tok/s "
          f"(range {min(direct):.1f} to {max(direct):.1f})")
    print(f"  ratio velmora / direct:   median {statistics.median(ratios):.3f} "
          f"(range {min(ratios):.3f} to {max(ratios):.3f})")


if __name__ == "__main__":
    main()
