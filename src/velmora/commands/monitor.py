"""velmora monitor: a live one-screen view of CPU, RAM, process and GPU use."""

import argparse
import sys
import time
from datetime import datetime

from velmora.commands._shared import one_line

# Home the cursor and clear the screen, so each frame replaces the last.
CLEAR = "\x1b[H\x1b[2J"
CPU_WARMUP_SECONDS = 0.2
# Longer pauses than a day make no live view, and far longer ones overflow the sleep call.
MAX_INTERVAL_SECONDS = 86400


def register(sub) -> None:
    parser = sub.add_parser("monitor", help="watch CPU, RAM, process and GPU use live")
    parser.add_argument("--interval", type=positive_seconds, default=1.0, metavar="S",
                        help="seconds between refreshes (default: 1)")
    parser.add_argument("--once", action="store_true", help="print one snapshot and exit")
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


def render(stats) -> str:
    """One snapshot as a few aligned lines."""
    when = datetime.fromtimestamp(stats.timestamp).strftime("%Y-%m-%d %H:%M:%S")
    lines = [
        f"Velmora monitor  {when}",
        f"  CPU:      {stats.cpu_percent:5.1f} %  ({stats.cpu_cores} cores)",
        f"  RAM:      {stats.ram_used_mb:,} / {stats.ram_total_mb:,} MB  ({stats.ram_percent:.1f} %)",
        f"  Process:  {stats.process_ram_mb:,.1f} MB",
    ]
    if stats.gpu_name:
        lines += [
            f"  GPU:      {one_line(stats.gpu_name)}",
            f"    load    {stats.gpu_util_percent:5.1f} %",
            f"    VRAM    {stats.gpu_vram_used_mb:,} / {stats.gpu_vram_total_mb:,} MB  ({stats.gpu_vram_percent:.1f} %)",
            f"    temp    {stats.gpu_temp_c:.0f} C   power {stats.gpu_power_w:.1f} W",
        ]
    else:
        lines.append("  GPU:      none reported by nvidia-smi")
    return "\n".join(lines) + "\n"


def run(args) -> int:
    from velmora.engine.monitor import get_monitor

    monitor = get_monitor()
    if monitor._psutil is not None:
        # psutil measures CPU load since its previous call: give the first frame a baseline.
        monitor._psutil.cpu_percent(interval=0)
        time.sleep(min(CPU_WARMUP_SECONDS, args.interval))
    live = sys.stdout.isatty()
    try:
        while True:
            frame = render(monitor.get_stats())
            sys.stdout.write(CLEAR + frame if live else frame)
            sys.stdout.flush()
            if args.once:
                return 0
            if not live:
                sys.stdout.write("\n")
            time.sleep(args.interval)
    except KeyboardInterrupt:
        # Ctrl-C is how the live view is meant to end.
        if live:
            sys.stdout.write("\n")
        return 0
