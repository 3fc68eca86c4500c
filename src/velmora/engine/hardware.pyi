"""Hardware detection: NVIDIA GPUs, system RAM, CPU cores and operating system."""

from dataclasses import dataclass
from typing import List

@dataclass
class GPUInfo:
    """One detected GPU."""

    name: str
    vram_mb: int
    compute_capability: str
    index: int

@dataclass
class HardwareProfile:
    """What the machine offers for running a model."""

    gpus: List[GPUInfo]
    total_vram_mb: int
    ram_mb: int
    cpu_cores: int
    os: str
    has_cuda: bool

def detect_gpus() -> List[GPUInfo]:
    """List the NVIDIA GPUs the query tool reports."""

def detect_ram_mb() -> int:
    """Total physical RAM in MB (16384 when it cannot be told)."""

def detect_hardware() -> HardwareProfile:
    """Detect GPUs, RAM, CPU cores and the operating system."""

def print_hardware(hw: HardwareProfile) -> None:
    """Pretty-print the hardware profile."""
