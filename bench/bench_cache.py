"""Speed of the KV cache tools against plain-Python versions of the same functions.

Run: PYTHONPATH=src .venv/bin/python bench/bench_cache.py
Each case is timed in the same run as its baseline (best of several rounds) and the
ratio baseline / native is printed.
"""

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from plain_versions import plain_find_lowest_scored, plain_find_merge_candidates  # noqa: E402
from velmora.cache.eviction import EvictionConfig, ScoredEvictor  # noqa: E402
from velmora.cache.merging import KVMerger, MergeConfig  # noqa: E402
from timing import best_of  # noqa: E402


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
            lambda: plain_find_merge_candidates(merge_config, keys), rounds=7)

    evict_config = EvictionConfig()
    evictor = ScoredEvictor(evict_config)
    evictor.update_scores([rng.random() for _ in range(100_000)])
    scores = evictor.scores
    for n_evict in (64, 100_000):
        compare(f"find_lowest_scored({n_evict}), 100000 scores",
                lambda: evictor.find_lowest_scored(n_evict),
                lambda: plain_find_lowest_scored(evict_config, scores, n_evict), rounds=7)


if __name__ == "__main__":
    main()
