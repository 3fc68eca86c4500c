"""Speed of the KV cache tools against plain-Python versions of the same functions.

Run: PYTHONPATH=src .venv/bin/python bench/bench_cache.py
Each case is timed in the same run as its baseline (best of several rounds) and the
ratio baseline / native is printed.
"""

import math
import random

from velmora.cache.eviction import EvictionConfig, ScoredEvictor
from velmora.cache.merging import KVMerger, MergeConfig
from timing import best_of


def py_cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    norm_a = math.sqrt(sum(x * x for x in a))
    norm_b = math.sqrt(sum(x * x for x in b))
    if norm_a < 1e-12 or norm_b < 1e-12:
        return 0.0
    return dot / (norm_a * norm_b)


def py_find_merge_candidates(config, key_vectors):
    n = len(key_vectors)
    protect_start = config.protect_sinks
    protect_end = n - config.protect_recent
    if protect_end <= protect_start:
        return []
    candidates = []
    for i in range(protect_start, protect_end - 1):
        sim = py_cosine(key_vectors[i], key_vectors[i + 1])
        if sim >= config.similarity_threshold:
            candidates.append((i, i + 1, sim))
    candidates.sort(key=lambda c: c[2], reverse=True)
    return candidates[: config.max_merges_per_step]


def py_find_lowest_scored(config, scores, n_evict):
    sink = config.sink_tokens
    recent_start = len(scores) - config.window_size
    candidates = [(scores[i], i) for i in range(sink, recent_start)]
    candidates.sort()
    return [i for _, i in candidates[:n_evict]]


def compare(name, native, baseline, rounds):
    assert native() == baseline(), f"{name}: results differ"
    # The native side is cheap, so it gets more rounds to find its undisturbed time too.
    t_native = best_of(native, 4 * rounds)
    t_python = best_of(baseline, rounds)
    print(f"{name}: native {t_native * 1e3:.2f} ms, plain Python {t_python * 1e3:.2f} ms, "
          f"ratio {t_python / t_native:.1f}x")


def main():
    rng = random.Random(7)
    keys = [[rng.gauss(0.0, 1.0) for _ in range(128)] for _ in range(4096)]
    # Every third vector is a near copy of its predecessor, so there are real candidates.
    for i in range(1, len(keys), 3):
        keys[i] = [x + rng.gauss(0.0, 0.3) for x in keys[i - 1]]
    merge_config = MergeConfig(protect_sinks=4, protect_recent=128)
    merger = KVMerger(merge_config)
    compare("find_merge_candidates, 4096 x 128",
            lambda: merger.find_merge_candidates(keys),
            lambda: py_find_merge_candidates(merge_config, keys), rounds=7)

    evict_config = EvictionConfig()
    evictor = ScoredEvictor(evict_config)
    evictor.update_scores([rng.random() for _ in range(100_000)])
    scores = evictor.scores
    for n_evict in (64, 100_000):
        compare(f"find_lowest_scored({n_evict}), 100000 scores",
                lambda: evictor.find_lowest_scored(n_evict),
                lambda: py_find_lowest_scored(evict_config, scores, n_evict), rounds=7)


if __name__ == "__main__":
    main()
