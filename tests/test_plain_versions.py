"""One table of cases run against the plain-Python versions and the native modules: both must agree."""

import random

import pytest

from plain_versions import (plain_cosine, plain_detect_gpus, plain_evaluate, plain_find_lowest_scored,
                            plain_find_merge_candidates, plain_plan, plan_cases)
from velmora.cache.eviction import EvictionConfig, ScoredEvictor
from velmora.cache.merging import KVMerger, MergeConfig
from velmora.engine.evaluator import evaluate_output
from velmora.engine.hardware import HardwareProfile, detect_gpus
from velmora.engine.planner import ModelSpec, plan_inference


def keys_with_near_copies(n, width, seed=3):
    rng = random.Random(seed)
    keys = [[rng.gauss(0.0, 1.0) for _ in range(width)] for _ in range(n)]
    for i in range(1, n, 3):
        keys[i] = [x + rng.gauss(0.0, 0.3) for x in keys[i - 1]]
    return keys


def scores_with_ties(n, seed=5):
    rng = random.Random(seed)
    return [float(rng.randrange(20)) for _ in range(n)]


def native_lowest(config, scores, n_evict):
    evictor = ScoredEvictor(config)
    evictor.update_scores(scores)
    return evictor.find_lowest_scored(n_evict)


def native_score(text, prompt=""):
    s = evaluate_output(text, prompt)
    return (s.repetition_score, s.coherence_score, s.length_score, s.overall, s.details)


MOE = ModelSpec("Qwen3-30B-A3B", 17000, 30.0, 48, 32, 4, 128, 40960, is_moe=True)
MACHINE = HardwareProfile([], 24576, 65536, 16, "Linux", True)

# (case id, plain version, native version, arguments)
CASES = [
    *[(f"plan-{m.name}-{hw.total_vram_mb}-{hw.ram_mb}-{ctx}", plain_plan, plan_inference, (m, hw, ctx))
      for m, hw, ctx in plan_cases()],
    ("plan-budgets", plain_plan, plan_inference, (MOE, MACHINE, 8192, 12000, 30000)),
    ("plan-moe-hint", plain_plan, plan_inference, (MOE, MACHINE, 32768)),
    ("cosine", plain_cosine, lambda a, b: KVMerger(MergeConfig())._cosine_similarity(a, b),
     ([1.0, 2.0, 3.0], [3.0, -1.0, 0.5])),
    ("cosine-zero-vector", plain_cosine, lambda a, b: KVMerger(MergeConfig())._cosine_similarity(a, b),
     ([0.0, 0.0], [1.0, 1.0])),
    *[(f"merge-candidates-{threshold}", plain_find_merge_candidates,
       lambda config, keys: KVMerger(config).find_merge_candidates(keys),
       (MergeConfig(similarity_threshold=threshold, protect_recent=8, max_merges_per_step=5),
        keys_with_near_copies(64, 16)))
      for threshold in (0.85, 0.0, 1.1)],
    *[(f"lowest-scored-{n_evict}", plain_find_lowest_scored, native_lowest,
       (EvictionConfig(window_size=16), scores_with_ties(200), n_evict))
      for n_evict in (0, 7, 1000)],
    *[(f"evaluate-{label}", plain_evaluate, native_score, args)
      for label, args in [("empty", ("   ",)), ("short", ("Yes.",)), ("shouting", ("What?! Why?!",)),
                          ("prompted", ("The model runs on local hardware. " * 3, "Explain the model.")),
                          ("repetitive", ("again and again " * 200,)), ("unicode", ("Straße ÉTÉ été. " * 4,))]],
]


@pytest.mark.parametrize("plain, native, args", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_native_agrees_with_the_plain_version(plain, native, args):
    assert native(*args) == plain(*args)


def test_gpu_detection_agrees_with_the_plain_version(bin_dir):
    tool = bin_dir / "nvidia-smi"
    tool.write_text('#!/bin/sh\n[ "$1" = --version ] && exit 0\n'
                    'echo "0, NVIDIA GeForce RTX 4090, 24564, 8.9"\necho "1, Tesla T4, 15360, 7.5"\n')
    tool.chmod(0o755)
    gpus = detect_gpus()
    assert len(gpus) == 2 and gpus == plain_detect_gpus()
