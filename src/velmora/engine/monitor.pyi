"""Hardware Monitor — real-time system stats for dashboard and adaptive cache."""

from dataclasses import dataclass, field
from types import ModuleType
from typing import Any, Dict, Optional

@dataclass
class SystemStats:
    """Snapshot of system resource usage."""

    timestamp: float = 0.0
    cpu_percent: float = 0.0
    cpu_cores: int = 0
    ram_total_mb: int = 0
    ram_used_mb: int = 0
    ram_percent: float = 0.0
    gpu_name: str = ""
    gpu_util_percent: float = 0.0
    gpu_vram_total_mb: int = 0
    gpu_vram_used_mb: int = 0
    gpu_vram_percent: float = 0.0
    gpu_temp_c: float = 0.0
    gpu_power_w: float = 0.0
    process_ram_mb: float = 0.0
    tokens_generated: int = 0
    tokens_per_sec: float = 0.0
    extra: Dict[str, Any] = field(default_factory=dict)

    def to_dict(self) -> Dict[str, Any]:
        """The snapshot as a nested mapping for display or serialisation."""

class SystemMonitor:
    """Collects system stats. Call get_stats() for a snapshot."""

    _psutil: Optional[ModuleType]  # psutil, or None when it cannot be imported
    _process: Optional[Any]  # psutil.Process() of this process, or None

    def __init__(self) -> None: ...
    def get_stats(self) -> SystemStats:
        """Take a snapshot of system resource use."""
    def _read_gpu_stats(self, stats: SystemStats) -> None:
        """Fill the GPU fields of stats from the NVIDIA query tool."""

_monitor: Optional[SystemMonitor]

def get_monitor() -> SystemMonitor:
    """The shared monitor of this process."""
