"""velmora monitor: a live one-screen view of CPU, RAM, every GPU and a process's use (this
one, or another given by --pid), or JSON lines of the same figures."""

import argparse
import importlib
import subprocess
import sys
import time
from dataclasses import dataclass
from datetime import datetime
from typing import Any, List, Optional

from velmora.commands import _json
from velmora.commands._args import whole
from velmora.commands._shared import fail, one_line

# Home the cursor and clear the screen, so each frame replaces the last.
CLEAR = "\x1b[H\x1b[2J"
CPU_WARMUP_SECONDS = 0.2
# Longer pauses than a day make no live view, and far longer ones overflow the sleep call.
MAX_INTERVAL_SECONDS = 86400
GPU_QUERY = ["nvidia-smi", "--query-gpu=name,utilization.gpu,memory.total,memory.used,temperature.gpu,power.draw",
             "--format=csv,noheader,nounits"]
GPU_QUERY_SECONDS = 3


@dataclass
class GPUReading:
    """One GPU's figures, as nvidia-smi lists them (0 where it says "[N/A]")."""

    index: int
    name: str
    util_percent: float
    vram_total_mb: int
    vram_used_mb: int
    temp_c: float
    power_w: float


@dataclass
class ProcessReading:
    """The watched process: CPU load since the previous reading (100 is one core) and memory."""

    pid: int
    name: str
    cpu_percent: float
    rss_mb: float


def register(sub) -> None:
    parser = sub.add_parser("monitor", help="watch CPU, RAM, process and GPU use live")
    parser.add_argument("--interval", type=positive_seconds, default=1.0, metavar="S",
                        help="seconds between refreshes (default: 1)")
    parser.add_argument("--once", action="store_true", help="print one snapshot and exit")
    parser.add_argument("--pid", type=whole(1), metavar="PID",
                        help="watch this process (a running velmora run, say) instead of the monitor itself")
    parser.add_argument("--json", action="store_true", help="one JSON document per snapshot, one per line")
    parser.set_defaults(run=run)


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value <= MAX_INTERVAL_SECONDS:
        raise argparse.ArgumentTypeError(
            f"the interval must be a positive number of seconds up to {MAX_INTERVAL_SECONDS}, not {text}")
    return value


def read_gpus() -> List[GPUReading]:
    """Every GPU nvidia-smi lists; none when the tool is missing, fails or hangs."""
    try:
        done = subprocess.run(GPU_QUERY, capture_output=True, text=True, timeout=GPU_QUERY_SECONDS)
    except (OSError, subprocess.SubprocessError):
        return []
    if done.returncode != 0:
        return []
    gpus = []
    for index, line in enumerate(done.stdout.splitlines()):  # one line per GPU, in index order
        fields = [field.strip() for field in line.split(",")]
        if len(fields) < 6:
            continue
        try:
            util, total, used, temp, power = (0.0 if value == "[N/A]" else float(value) for value in fields[1:6])
        except ValueError:
            continue
        gpus.append(GPUReading(index, fields[0], util, int(total), int(used), temp, power))
    return gpus


class Watched:
    """Another process, read through psutil."""

    def __init__(self, pid: int) -> None:
        self._psutil = importlib.import_module("psutil")
        self._process = self._psutil.Process(pid)
        self._process.cpu_percent(None)  # a baseline: the next reading covers the time since

    def read(self) -> Optional[ProcessReading]:
        """The process's figures, or None once it has ended."""
        try:
            with self._process.oneshot():
                return ProcessReading(self._process.pid, self._process.name(), self._process.cpu_percent(None),
                                      self._process.memory_info().rss / 1048576)
        except self._psutil.NoSuchProcess:
            return None


def render(stats, gpus: List[GPUReading], process: Optional[ProcessReading]) -> str:
    """One snapshot as a few aligned lines."""
    when = datetime.fromtimestamp(stats.timestamp).strftime("%Y-%m-%d %H:%M:%S")
    lines = [
        f"Velmora monitor  {when}",
        f"  CPU:      {stats.cpu_percent:5.1f} %  ({stats.cpu_cores} cores)",
        f"  RAM:      {stats.ram_used_mb:,} / {stats.ram_total_mb:,} MB  ({stats.ram_percent:.1f} %)",
    ]
    if process is not None:
        lines.append(f"  Process:  {process.pid} {one_line(process.name)}  {process.rss_mb:,.1f} MB  "
                     f"({process.cpu_percent:.1f} % CPU)")
    else:
        lines.append(f"  Process:  {stats.process_ram_mb:,.1f} MB")
    for gpu in gpus:
        percent = 100 * gpu.vram_used_mb / max(gpu.vram_total_mb, 1)
        lines += [
            f"  GPU {gpu.index}:    {one_line(gpu.name)}",
            f"    load    {gpu.util_percent:5.1f} %",
            f"    VRAM    {gpu.vram_used_mb:,} / {gpu.vram_total_mb:,} MB  ({percent:.1f} %)",
            f"    temp    {gpu.temp_c:.0f} C   power {gpu.power_w:.1f} W",
        ]
    if not gpus:
        lines.append("  GPU:      none reported by nvidia-smi")
    return "\n".join(lines) + "\n"


def run(args) -> int:
    from velmora.engine.monitor import get_monitor

    watched = None
    if args.pid is not None:
        try:
            watched = Watched(args.pid)
        except ImportError:
            return fail("watching another process needs psutil (pip install velmora[monitor])")
        except Exception as error:  # psutil's NoSuchProcess, AccessDenied
            return fail(f"cannot watch process {args.pid}: {type(error).__name__}")
    monitor = get_monitor()
    if monitor._psutil is not None:
        # psutil measures CPU load since its previous call: give the first frame a baseline.
        monitor._psutil.cpu_percent(interval=0)
        time.sleep(min(CPU_WARMUP_SECONDS, args.interval))
    live = sys.stdout.isatty() and not args.json
    try:
        while True:
            stats = monitor.get_stats()
            gpus = read_gpus()
            process = watched.read() if watched is not None else None
            if watched is not None and process is None:
                print(f"velmora monitor: process {args.pid} has ended", file=sys.stderr)
                return 0
            if args.json:
                sys.stdout.write(snapshot_document(stats, gpus, process) + "\n")
            else:
                frame = render(stats, gpus, process)
                sys.stdout.write(CLEAR + frame if live else frame)
            sys.stdout.flush()
            if args.once:
                return 0
            if not live and not args.json:
                sys.stdout.write("\n")
            time.sleep(args.interval)
    except KeyboardInterrupt:
        # Ctrl-C is how the live view is meant to end: leave the prompt on a line of its own.
        if live:
            sys.stdout.write("\n")
        return 130


def snapshot_document(stats: Any, gpus: List[GPUReading], process: Optional[ProcessReading]) -> str:
    return _json.document("monitor", stats=stats, gpus=gpus, process=process)
