"""Speed of plan_inference against a plain Python planner, over a sweep of models and contexts.

Run: PYTHONPATH=src python bench/bench_planner.py
Both planners make the same plans in the same run (checked first); the ratio is what counts.
"""


from velmora.engine.hardware import HardwareProfile
from velmora.engine.planner import InferencePlan, ModelSpec, plan_inference
from timing import best_of

CANDIDATES = [("f16", 1.0), ("q8_0", 1 / 1.9), ("q4_0", 1 / 3.6)]


def python_plan(model, hw, target_context=4096, gpu_budget_mb=None, ram_budget_mb=None):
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


def cases():
    machines = [HardwareProfile([], vram, ram, 8, "Linux", vram > 0)
                for vram in (0, 8192, 24576) for ram in (8192, 16384, 65536)]
    models = [ModelSpec(f"m{size}", size, size / 600, layers, 32, 8, 128, 8192)
              for size, layers in ((700, 16), (4692, 32), (13500, 40), (40000, 80))]
    return [(m, hw, ctx) for m in models for hw in machines for ctx in (2048, 4096, 32768, 131072)]


def main():
    sweep = cases()
    for model, hw, ctx in sweep:
        assert plan_inference(model, hw, ctx) == python_plan(model, hw, ctx), "the two planners disagree"
    t_python = best_of(lambda: [python_plan(m, hw, ctx) for m, hw, ctx in sweep], 20)
    t_native = best_of(lambda: [plan_inference(m, hw, ctx) for m, hw, ctx in sweep], 20)
    print(f"plan_inference, {len(sweep)} plans (models x machines x contexts)")
    print(f"  plain Python:    {t_python / len(sweep) * 1e6:8.2f} us per plan")
    print(f"  velmora native:  {t_native / len(sweep) * 1e6:8.2f} us per plan")
    print(f"  ratio:           {t_python / t_native:8.2f} (plain Python time / native time)")


if __name__ == "__main__":
    main()
