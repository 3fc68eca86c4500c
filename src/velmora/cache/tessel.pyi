"""Tessel KV Cache Integration — bridge to tessel-ggml.

Manages Tessel type selection and configuration for llama-cpp-python.
Falls back to f16 if Tessel types are not available in the build.
"""

from dataclasses import dataclass
from typing import Dict

# GGML type ids of the Tessel cache types; read by get_kv_type_id on every call.
TURBO_TYPE_IDS: Dict[str, int]
# Size of an f16 cache divided by the size of the same cache in each type.
COMPRESSION_RATIOS: Dict[str, float]

@dataclass
class TesselConfig:
    """Tessel KV cache configuration."""

    k_type: str = "turbo4_0"
    v_type: str = "turbo4_0"
    fallback: str = "f16"
    enabled: bool = True

def check_tessel_support() -> bool:
    """Check if the installed llama-cpp-python supports Tessel types."""

def get_kv_type_id(type_name: str) -> int:
    """Get GGML type ID for a KV cache type name."""

def recommend_kv_config(model_params_b: float, available_vram_mb: int, target_context: int) -> TesselConfig:
    """Recommend a K/V cache type pair for a model size, free GPU memory (MB) and context length."""
