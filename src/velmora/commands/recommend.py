"""velmora recommend: for each catalog model and quantisation, whether it fits this machine
(or a hypothetical one) and its plan, the best choice per model marked."""

import dataclasses
import json
import re
from typing import Any, Dict, List, Optional, Tuple

from velmora.commands._fit import add_machine_options, machine, plan_fits
from velmora.commands._shared import fail

DEFAULT_CONTEXT = 4096
# Average bits per weight of a whole GGUF file of each quantisation (the larger tensors
# kept at higher precision included), lowest first.
BITS_PER_WEIGHT: Dict[str, float] = {
    "IQ2_XXS": 2.2, "IQ2_M": 2.9, "Q2_K": 3.4, "Q3_K_M": 3.9, "Q4_K_M": 4.85, "Q4_K_XL": 5.0,
    "Q5_K_M": 5.7, "Q6_K": 6.6, "Q8_0": 8.5, "F16": 16.0,
}
# Shapes of the catalog's models as their published configurations give them:
# (layers, attention heads, KV heads, head dimension, trained context).
SHAPES: Dict[str, Tuple[int, int, int, int, int]] = {
    "Qwen3.5-35B-A3B": (48, 32, 4, 128, 262144),
    "Qwen3.5-122B-A10B": (94, 64, 4, 128, 262144),
    "Llama-3.3-70B": (80, 64, 8, 128, 131072),
    "Llama-3.2-3B": (28, 24, 8, 128, 131072),
    "Gemma-3-27B": (62, 32, 16, 128, 131072),
    "Qwen2.5-3B": (36, 16, 2, 128, 32768),
    "Qwen3-4B": (36, 32, 8, 128, 40960),
    "DeepSeek-R1-14B": (48, 40, 8, 128, 131072),
    "Phi-4-14B": (40, 40, 10, 128, 16384),
    "Mistral-7B": (32, 32, 8, 128, 32768),
}
# A model of the catalog without a known shape: a typical dense transformer's.
TYPICAL_SHAPE = (32, 32, 8, 128, 32768)


def register(sub) -> None:
    parser = sub.add_parser(
        "recommend", help="which catalog models and quantisations fit this machine",
        description="Plan every catalog model in every quantisation on this machine (or the one "
                    "--ram/--gpu-vram describe). Sizes are estimated from the parameter count; "
                    "`velmora plan hub:ORG/REPO/FILE.gguf` reads a real file's header.")
    parser.add_argument("--context", type=int, default=DEFAULT_CONTEXT, metavar="N",
                        help=f"context length to plan for ({DEFAULT_CONTEXT})")
    parser.add_argument("--json", action="store_true", help="print the records as JSON")
    add_machine_options(parser)
    parser.set_defaults(run=run)


def parameters_b(text: str) -> Optional[float]:
    """"35B" -> 35.0; None for a text that is not a count."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([BM])\s*", text, re.IGNORECASE)
    if not match:
        return None
    return float(match[1]) / (1000 if match[2].upper() == "M" else 1)


def quantisations(row: Dict[str, Any]) -> List[str]:
    """The usual ladder and the row's own recommended ones, fewest bits first."""
    names = set(BITS_PER_WEIGHT) | {q for q in row["recommended_quant"].values() if q in BITS_PER_WEIGHT}
    return sorted(names, key=BITS_PER_WEIGHT.__getitem__)


def estimated_spec(row: Dict[str, Any], quant: str, params_b: float) -> Any:
    from velmora.engine.planner import ModelSpec

    layers, heads, kv_heads, head_dim, context = SHAPES.get(row["name"], TYPICAL_SHAPE)
    size_mb = int(params_b * 1e9 * BITS_PER_WEIGHT[quant] / 8 / 1048576)
    return ModelSpec(name=row["name"], file_size_mb=size_mb, n_params_b=params_b, n_layers=layers,
                     n_heads=heads, n_kv_heads=kv_heads, head_dim=head_dim, context_length=context,
                     is_moe=row["type"] == "MoE")


def recommendations(hw: Any, context: int) -> List[Dict[str, Any]]:
    """One record per catalog model and quantisation: the estimated spec, the plan, whether
    it fits, and "best" on the largest quantisation of each model that fits."""
    from velmora.engine.planner import plan_inference
    from velmora.engine.scanner import MODEL_CATALOG

    records = []
    for row in MODEL_CATALOG:
        params_b = parameters_b(row["params"])
        if params_b is None:
            continue
        rows = []
        for quant in quantisations(row):
            spec = estimated_spec(row, quant, params_b)
            plan = plan_inference(spec, hw, min(context, spec.context_length))
            rows.append({"name": row["name"], "repo": row["repo"], "quant": quant,
                         "file_size_mb": spec.file_size_mb, "fits": plan_fits(plan), "best": False,
                         "spec": dataclasses.asdict(spec), "plan": dataclasses.asdict(plan)})
        fitting = [r for r in rows if r["fits"]]
        if fitting:
            fitting[-1]["best"] = True
        records += rows
    return records


def run(args) -> int:
    if args.context <= 0:
        return fail("--context must be a positive number of tokens")
    hw = machine(args)
    if hw is None:
        return 1
    records = recommendations(hw, args.context)
    if args.json:
        print(json.dumps(records, indent=2))
        return 0
    print(f"Machine: {hw.ram_mb:,} MB RAM, {hw.total_vram_mb:,} MB GPU memory"
          f"{'' if hw.has_cuda else ' (no CUDA GPU)'}; context {args.context:,} tokens; sizes estimated\n")
    rows = []
    for r in records:
        plan = r["plan"]
        rows.append(("*" if r["best"] else "", r["name"], r["quant"], f"{r['file_size_mb'] / 1024:.1f} GB",
                     "yes" if r["fits"] else "no",
                     f"{plan['n_gpu_layers']}/{plan['n_gpu_layers'] + plan['n_cpu_layers']}" if r["fits"] else "-",
                     f"{plan['max_context']:,}" if r["fits"] else "-",
                     f"{plan['est_total_memory_mb'] / 1024:.1f} GB" if r["fits"] else "-"))
    from velmora.commands._shared import table

    print(table(("", "MODEL", "QUANT", "FILE", "FITS", "GPU LAYERS", "CONTEXT", "MEMORY"), rows))
    print("\n* the best choice: the largest quantisation that fits")
    return 0
