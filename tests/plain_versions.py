"""Plain-Python versions of native functions, written the straightforward way.

They are the reference the suite runs one table of cases against (tests/test_plain_versions.py)
and the baselines the benchmarks under bench/ time the native modules against.
"""

import glob
import math
import os
import subprocess

from velmora.engine.hardware import GPUInfo, HardwareProfile
from velmora.engine.planner import InferencePlan, ModelSpec

MB = 1048576

CANDIDATES = [("f16", 1.0), ("q8_0", 1 / 1.9), ("q4_0", 1 / 3.6)]


def plain_plan(model, hw, target_context=4096, gpu_budget_mb=None, ram_budget_mb=None):
    """The same plan written the straightforward way (the feature module answers no hint)."""
    from velmora.engine.features import is_moe_model, recommend_crest_variant

    warnings = []
    if is_moe_model(model.name):
        repo = recommend_crest_variant(model.name)
        if repo:
            warnings.append(f"MoE model detected. CREST variant available: velmora pull {repo}")
    gpu_budget = gpu_budget_mb if gpu_budget_mb else hw.total_vram_mb - 500
    ram_budget = ram_budget_mb if ram_budget_mb else hw.ram_mb - 4096
    weight_mb = model.file_size_mb
    kv_f16_mb = 2 * model.n_kv_heads * model.head_dim * 2 * model.n_layers * target_context / 1048576
    for kv_type, factor in CANDIDATES:
        kv_mb = kv_f16_mb * factor
        total = weight_mb + kv_mb
        if not total < ram_budget:
            continue
        available = gpu_budget - kv_mb if hw.has_cuda else 0
        n_gpu = min(int(available / (weight_mb / model.n_layers)), model.n_layers) if available > 0 else 0
        if n_gpu > 0:
            fraction = n_gpu / model.n_layers
            gen = 5.0 * fraction + 0.5 * (1 - fraction)
        else:
            gen = 0.5 if weight_mb > 15000 else 2.0
        eviction = kv_mb > ram_budget * 0.3
        if eviction:
            warnings.append(f"Token eviction enabled (KV cache would use {kv_mb:.0f} MB)")
        return InferencePlan(n_gpu, model.n_layers - n_gpu, kv_type, kv_type, kv_mb / 2 if eviction else kv_mb,
                             target_context, eviction, "attention_sink" if eviction else None, gen * 10, gen,
                             total, list(warnings))
    return InferencePlan(0, model.n_layers, "q4_0", "q4_0", kv_f16_mb / 3.6, min(target_context, 2048), True,
                         "attention_sink", 1.0, 0.3, weight_mb + kv_f16_mb / 6.4,
                         ["Model barely fits. Expect slow inference.", "Context reduced to 2048."])


def plan_cases():
    machines = [HardwareProfile([], vram, ram, 8, "Linux", vram > 0)
                for vram in (0, 8192, 24576) for ram in (8192, 16384, 65536)]
    models = [ModelSpec(f"m{size}", size, size / 600, layers, 32, 8, 128, 8192)
              for size, layers in ((700, 16), (4692, 32), (13500, 40), (40000, 80))]
    return [(m, hw, ctx) for m in models for hw in machines for ctx in (2048, 4096, 32768, 131072)]


def plain_cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    norm_a = math.sqrt(sum(x * x for x in a))
    norm_b = math.sqrt(sum(x * x for x in b))
    if norm_a < 1e-12 or norm_b < 1e-12:
        return 0.0
    return dot / (norm_a * norm_b)


def plain_find_merge_candidates(config, key_vectors):
    n = len(key_vectors)
    protect_start = config.protect_sinks
    protect_end = n - config.protect_recent
    if protect_end <= protect_start:
        return []
    candidates = []
    for i in range(protect_start, protect_end - 1):
        sim = plain_cosine(key_vectors[i], key_vectors[i + 1])
        if sim >= config.similarity_threshold:
            candidates.append((i, i + 1, sim))
    candidates.sort(key=lambda c: c[2], reverse=True)
    return candidates[: config.max_merges_per_step]


def plain_find_lowest_scored(config, scores, n_evict):
    sink = config.sink_tokens
    recent_start = len(scores) - config.window_size
    candidates = [(scores[i], i) for i in range(sink, recent_start)]
    candidates.sort()
    return [i for _, i in candidates[:n_evict]]


def plain_evaluate(text, prompt=""):
    """The same scoring written the straightforward way."""
    if not text.strip():
        return (0.0, 0.0, 0.0, 0.0, {"error": "empty output"})
    words = text.lower().split()
    if len(words) < 5:
        repetition = 1.0
    else:
        ngrams = [tuple(words[i:i + 4]) for i in range(len(words) - 3)]
        repetition = min(1.0, len(set(ngrams)) / len(ngrams) * 1.5)

    plain = text.split()
    if text.count("?") > len(text) / 10 or text.count("!") > len(text) / 10:
        coherence = 0.3
    else:
        avg_len = sum(len(w) for w in plain) / len(plain)
        if avg_len < 2 or avg_len > 15:
            coherence = 0.5
        else:
            coherence = 1.0 if any(c in ".!?" for c in text) else 0.7

    count = len(plain)
    prompt_words = max(len(prompt.split()), 1) if prompt else 10
    ratio = count / prompt_words
    if count < 3:
        length = 0.3
    elif count > 2000:
        length = 0.7
    elif ratio < 0.5:
        length = 0.5
    elif ratio > 100:
        length = 0.7
    else:
        length = 1.0
    overall = repetition * 0.4 + coherence * 0.3 + length * 0.3
    details = {"text_length": len(text), "word_count": count,
               "sentence_count": text.count(".") + text.count("!") + text.count("?")}
    return (repetition, coherence, length, overall, details)


def plain_detect_gpus():
    """The probe and query the straightforward way (only the bare name is probed here)."""
    tool = "nvidia-smi"
    try:
        subprocess.run([tool, "--version"], capture_output=True, timeout=5)
    except (FileNotFoundError, subprocess.TimeoutExpired):
        pass
    done = subprocess.run([tool, "--query-gpu=index,name,memory.total,compute_cap", "--format=csv,noheader,nounits"],
                          capture_output=True, text=True, timeout=10)
    gpus = []
    for line in done.stdout.strip().split("\n"):
        parts = [p.strip() for p in line.split(",")]
        if len(parts) >= 4:
            gpus.append(GPUInfo(name=parts[1], vram_mb=int(float(parts[2])), compute_capability=parts[3],
                                index=int(parts[0])))
    return gpus


# Where people commonly keep models system-wide (outside Windows); searched after the user's own.
SYSTEM_MODEL_FOLDERS = ["/mnt/d/models", "/mnt/e/models", "/models", "/opt/models"]


def plain_scan_all_local_models():
    """The scan written plainly with glob and os."""
    from velmora.backends.base import ModelEntry

    def size_mb(path):
        try:
            return os.path.getsize(path) // MB
        except OSError:
            return 0

    found, seen = [], set()

    def walk(folders, backend):
        for folder in folders:
            if not os.path.exists(folder):
                continue
            for path in glob.glob(os.path.join(folder, "**/*.gguf"), recursive=True):
                if path not in seen:
                    seen.add(path)
                    found.append(ModelEntry(name=os.path.basename(path), size_mb=size_mb(path), backend=backend,
                                            path=path))

    home = os.path.expanduser
    walk([home("~/models"), home("~/.cache/velmora/models"), *SYSTEM_MODEL_FOLDERS], "native")
    blobs = os.path.join(home("~/.ollama/models"), "blobs")
    if os.path.exists(blobs):
        for f in os.listdir(blobs):
            path = os.path.join(blobs, f)
            if os.path.isfile(path) and path not in seen and size_mb(path) > 100:
                seen.add(path)
                found.append(ModelEntry(name="ollama-blob-" + f[:12], size_mb=size_mb(path), backend="ollama",
                                        path=path))
    walk([home("~/.cache/lm-studio/models"), home("~/AppData/Roaming/LM Studio/models")], "lmstudio")
    return found
