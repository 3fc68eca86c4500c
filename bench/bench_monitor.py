"""Cost of one SystemMonitor.get_stats() snapshot against the same psutil calls made directly.

Run: PYTHONPATH=src python bench/bench_monitor.py
Three figures from one run: psutil alone (the baseline), a snapshot with no GPU tool on
PATH, and a snapshot with an instant fake nvidia-smi first on PATH (a process start each).
"""

import os
import tempfile
from pathlib import Path

import psutil

from velmora.engine.monitor import SystemMonitor
from timing import best_of


def psutil_alone(process):
    psutil.cpu_percent(interval=0)
    psutil.cpu_count()
    mem = psutil.virtual_memory()
    (mem.total, mem.used, mem.percent)
    process.memory_info().rss


def main():
    process = psutil.Process()
    monitor = SystemMonitor()
    saved_path = os.environ["PATH"]
    with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as tools:
        tool = Path(tools) / "nvidia-smi"
        tool.write_text("#!/bin/sh\necho 'Bench GPU, 35, 24564, 1200, 45, 250.5'\n")
        tool.chmod(0o755)
        try:
            t_psutil = best_of(lambda: psutil_alone(process), 5, calls=2000)
            os.environ["PATH"] = empty
            t_no_gpu = best_of(monitor.get_stats, 5, calls=500)
            os.environ["PATH"] = tools
            assert monitor.get_stats().gpu_name == "Bench GPU"
            t_gpu = best_of(monitor.get_stats, 5, calls=100)
        finally:
            os.environ["PATH"] = saved_path
    print("one snapshot (best of 5 rounds)")
    print(f"  psutil calls alone:              {t_psutil * 1e6:9.1f} us")
    print(f"  get_stats, no GPU tool on PATH:  {t_no_gpu * 1e6:9.1f} us  ({t_no_gpu / t_psutil:.1f}x psutil alone)")
    print(f"  get_stats, instant fake GPU tool:{t_gpu * 1e6:9.1f} us  ({t_gpu / t_psutil:.1f}x psutil alone)")


if __name__ == "__main__":
    main()
