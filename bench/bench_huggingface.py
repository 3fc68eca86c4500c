"""Cost of HuggingFaceBackend.stream over the transformers streamer it wraps, against a
baseline measured in the same run: the tiny llama-style model of tests/hf_model.py (built
offline into a temporary folder), greedy, the same number of new tokens; the baseline
renders the same chat template, runs generate in a thread and iterates the
TextIteratorStreamer directly. Repetitions of the two alternate so drift hits both alike.
Also timed on its own: the one step the adapter adds per token, its stopping criterion
(which lets a closed stream stop the generation).

Usage: python bench/bench_huggingface.py [--repeat N] [--tokens N]
"""

import argparse
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))  # the tiny model's builder

from hf_model import write_model  # noqa: E402
from timing import best_of  # noqa: E402

from velmora.backends import huggingface  # noqa: E402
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


def criterion_cost(pipe):
    """Seconds the adapter's stopping criterion adds to generate's check after each token
    (the one step per token that the adapter adds), best of several rounds."""
    import functools

    import torch
    from transformers import MaxLengthCriteria, StoppingCriteriaList

    ids = torch.ones((1, 16), dtype=torch.long)
    plain = StoppingCriteriaList([MaxLengthCriteria(1000)])
    stop = functools.partial(huggingface._stop_requested, threading.Event())
    with_stop = StoppingCriteriaList([MaxLengthCriteria(1000), stop])
    return best_of(lambda: with_stop(ids, None), 20, 500) - best_of(lambda: plain(ids, None), 20, 500)


def timed(pieces):
    start = time.perf_counter()
    count = sum(1 for _ in pieces)
    return (time.perf_counter() - start) / count, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=100)
    parser.add_argument("--tokens", type=int, default=32)
    args = parser.parse_args()
    import torch

    # One compute thread: the tiny model gains nothing from more, and a busy machine
    # then disturbs both sides less.
    torch.set_num_threads(1)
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
        paired = statistics.median(x / y for x, y in zip(adapter, direct))
        print(f"streamed pieces per reply: adapter {n_adapter}, direct {n_direct} ({args.tokens} new tokens)")
        print(f"time per piece: adapter {a * 1e3:.3f} ms, streamer directly {d * 1e3:.3f} ms, "
              f"ratio of medians {a / d:.3f}, median of paired ratios {paired:.3f}")
        cost = criterion_cost(pipe)
        print(f"stopping criterion per token: {cost * 1e6:.1f} us ({cost / d * 100:.2f} % of a piece)")


if __name__ == "__main__":
    main()
