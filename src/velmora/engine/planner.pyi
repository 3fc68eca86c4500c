"""Budget planner — decides how to fit a model on available hardware.

Computes how many layers to offload to the GPU, which KV cache compression to use,
the context length to allocate, and whether token eviction is needed.
"""

from dataclasses import dataclass
from typing import List, Optional

from velmora.engine.hardware import HardwareProfile as HardwareProfile

@dataclass
class ModelSpec:
    """Model specifications extracted from GGUF metadata."""

    name: str
    file_size_mb: int
    n_params_b: float
    n_layers: int
    n_heads: int
    n_kv_heads: int
    head_dim: int
    context_length: int
    is_moe: bool = False
    n_active_params_b: Optional[float] = None

@dataclass
class InferencePlan:
    """Computed plan for running a model on given hardware."""

    n_gpu_layers: int
    n_cpu_layers: int
    kv_type_k: str
    kv_type_v: str
    kv_cache_mb: float
    max_context: int
    use_eviction: bool
    eviction_strategy: Optional[str]
    est_prompt_tps: float
    est_gen_tps: float
    est_total_memory_mb: float
    warnings: List[str]

def plan_inference(
    model: ModelSpec,
    hw: HardwareProfile,
    target_context: int = 4096,
    gpu_budget_mb: Optional[int] = None,
    ram_budget_mb: Optional[int] = None,
) -> InferencePlan:
    """Compute optimal inference plan for model on hardware.

    Raises ValueError for a model without layers, with a negative size, head count or head
    width, with a layer, head or width figure that is not a usable number, or without weights
    when the GPU has room, and for a target context below 1.
    """

def print_plan(plan: InferencePlan, model: ModelSpec) -> None:
    """Pretty-print the inference plan."""
