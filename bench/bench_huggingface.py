"""Cost of HuggingFaceBackend.stream over the transformers streamer it wraps, against a
baseline measured in the same run: the tiny llama-style model of tests/hf_model.py (built
offline into a temporary folder), greedy, the same number of new tokens; the baseline
renders the same chat template, runs generate in a thread and iterates the
TextIteratorStreamer directly. Repetitions of the two alternate so drift hits both alike.

Usage: python bench/bench_huggingface.py [--repeat N] [--tokens N]
"""

import argparse
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from hf_model import write_model  # noqa: E402

from velmora.backends.base import GenerationConfig  # noqa: E402
from velmora.backends.huggingface import HuggingFaceBackend  # noqa: E402

MESSAGES = [{"role": "user", "content": "hello the cat"}]


def direct_stream(pipe, max_tokens):
    """The streamer fed by generate in one thread, with no adapter in between."""
    from transformers import TextIteratorStreamer

    streamer = TextIteratorStreamer(pipe.tokenizer, skip_prompt=True, skip_special_tokens=True)
    ids = pipe.tokenizer.apply_chat_template(MESSAGES, return_tensors="pt", add_generation_prompt=True)
    ids = (ids if hasattr(ids, "shape") else ids["input_ids"]).to(pipe.device)
    worker = threading.Thread(target=pipe.model.generate,
                              kwargs={"input_ids": ids, "max_new_tokens": max_tokens, "streamer": streamer,
                                      "temperature": 0.0})
    worker.start()
    yield from streamer
    worker.join()


def timed(pieces):
    start = time.perf_counter()
    count = sum(1 for _ in pieces)
    return (time.perf_counter() - start) / count, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--tokens", type=int, default=64)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        backend = HuggingFaceBackend()
        backend.load(str(write_model(folder)))
        pipe = backend._pipeline
        config = GenerationConfig(temperature=0.0, max_tokens=args.tokens)
        assert "".join(backend.stream(MESSAGES, config)) == "".join(direct_stream(pipe, args.tokens))
        adapter, direct = [], []
        for _ in range(args.repeat):
            per_piece, n_adapter = timed(backend.stream(MESSAGES, config))
            adapter.append(per_piece)
            per_piece, n_direct = timed(direct_stream(pipe, args.tokens))
            direct.append(per_piece)
        a, d = statistics.median(adapter), statistics.median(direct)
        print(f"streamed pieces per reply: adapter {n_adapter}, direct {n_direct} ({args.tokens} new tokens)")
        print(f"time per piece: adapter {a * 1e3:.3f} ms, streamer directly {d * 1e3:.3f} ms, ratio {a / d:.3f}")


if __name__ == "__main__":
    main()
