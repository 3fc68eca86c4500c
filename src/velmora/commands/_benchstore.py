"""Engine speed results kept under the user's data folder, and the "Measured here" line."""

import json
import os
from dataclasses import asdict
from pathlib import Path
from typing import Any, Dict, Optional

RESULTS_FILE = "bench-results.jsonl"


def data_dir() -> Path:
    """velmora's folder under $XDG_DATA_HOME (default ~/.local/share)."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return Path(base) / "velmora"


def save(result: Any) -> Path:
    """Appends a BenchResult (one JSON line: earlier results are never rewritten)."""
    folder = data_dir()
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / RESULTS_FILE
    with open(path, "a", encoding="utf-8") as file:
        file.write(json.dumps(asdict(result)) + "\n")
    return path


def latest(model_path: str) -> Optional[Dict[str, Any]]:
    """The newest stored result for this model file on this machine, as stored, or None."""
    from velmora.engine.measure import header_sha256, this_machine

    path = data_dir() / RESULTS_FILE
    try:
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        identity = (os.path.getsize(model_path), header_sha256(model_path), this_machine())
    except OSError:
        return None
    for line in reversed(lines):
        try:
            entry = json.loads(line)
            if (entry["model_size_bytes"], entry["header_sha256"], entry["machine"]) == identity:
                return entry
        except (ValueError, KeyError, TypeError):
            continue  # a line cut short by a crash, or written by another version
    return None


def measured_line(model_path: str) -> str:
    entry = latest(model_path)
    if entry is None:
        return "  Measured here: no benchmark of this model on this machine yet (velmora bench MODEL.gguf)"
    try:
        speed = entry["speed"]
        return (f"  Measured here: {float(speed['generation_tps_mean']):.1f} tok/s generation, "
                f"{float(speed['prompt_tps_mean']):.0f} tok/s prompt (bench, {str(entry['date'])[:10]})")
    except (KeyError, TypeError, ValueError):
        return "  Measured here: the stored benchmark of this model cannot be read (velmora bench MODEL.gguf)"
