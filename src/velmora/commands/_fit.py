"""Whether a model fits a machine: the machine options (--ram, --gpu-vram) and the fit test."""

import argparse
import dataclasses
from typing import Any, Optional

# The planner falls back to this slow CPU plan only when no KV cache type fits the RAM budget.
FALLBACK_WARNING = "Model barely fits. Expect slow inference."


def plan_fits(plan: Any) -> bool:
    """Whether a plan fits: the planner found a KV cache type within the RAM budget."""
    return FALLBACK_WARNING not in plan.warnings


def megabytes(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of MB: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"a size cannot be negative: {text}")
    return value


def add_machine_options(parser: argparse.ArgumentParser) -> None:
    """--ram MB and --gpu-vram MB: plan for a hypothetical machine ("what if I had")."""
    parser.add_argument("--ram", type=megabytes, metavar="MB",
                        help="plan for a machine with this much RAM instead of this one's")
    parser.add_argument("--gpu-vram", type=megabytes, metavar="MB",
                        help="plan for one GPU with this much memory instead of this machine's GPUs (0: none)")


def machine(args: argparse.Namespace) -> Optional[Any]:
    """This machine's HardwareProfile, changed by --ram and --gpu-vram; None after a
    one-line error when detection fails."""
    from velmora.commands.hw import detect_or_fail
    from velmora.engine.hardware import GPUInfo

    hw = detect_or_fail()
    if hw is None:
        return None
    if args.ram is not None:
        hw = dataclasses.replace(hw, ram_mb=args.ram)
    if args.gpu_vram is not None:
        gpus = [GPUInfo("hypothetical GPU", args.gpu_vram, "?", 0)] if args.gpu_vram else []
        hw = dataclasses.replace(hw, gpus=gpus, total_vram_mb=args.gpu_vram, has_cuda=args.gpu_vram > 0)
    return hw
