"""Speed of scan_all_local_models against a straightforward Python scan (glob + os) of the
same model tree, measured in the same run.

The tree, under a temporary HOME: 20,000 files in 2,000 folders spread over ~/models,
~/.cache/velmora/models and LM Studio's folder (400 of them .gguf), plus an Ollama blob
store with 20 large sparse blobs and 20 small ones. Both scans run alternately; the
figures are medians. The two must find the same entries.

Usage: python bench/bench_scanner.py [--repeat N]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from plain_versions import plain_scan_all_local_models  # noqa: E402

MB = 1048576
N_FOLDERS = 2000
FILES_PER_FOLDER = 10
GGUF_EVERY = 50  # one file in 50 is a model


def build_tree(home):
    roots = ["models", ".cache/velmora/models", ".cache/lm-studio/models"]
    n = 0
    for folder in range(N_FOLDERS):
        # Three levels: root / publisher / repository
        base = os.path.join(home, roots[folder % 3], f"pub{folder % 37}", f"repo{folder}")
        os.makedirs(base, exist_ok=True)
        for i in range(FILES_PER_FOLDER):
            name = f"model-{n}.gguf" if n % GGUF_EVERY == 0 else f"file-{n}.bin"
            with open(os.path.join(base, name), "wb"):
                pass
            n += 1
    blobs = os.path.join(home, ".ollama", "models", "blobs")
    os.makedirs(blobs)
    for i in range(40):
        path = os.path.join(blobs, f"sha256-{i:064x}")
        with open(path, "wb"):
            pass
        os.truncate(path, (150 if i % 2 else 1) * MB)
    return n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        n_files = build_tree(home)
        from velmora.engine.scanner import scan_all_local_models

        native_result = scan_all_local_models()
        assert native_result == plain_scan_all_local_models(), "the two scans disagree"
        times = {"native": [], "python": []}
        for _ in range(args.repeat):
            for label, scan in (("native", scan_all_local_models), ("python", plain_scan_all_local_models)):
                start = time.perf_counter()
                scan()
                times[label].append(time.perf_counter() - start)
        native, python = (statistics.median(times[k]) for k in ("native", "python"))
        print(f"tree: {n_files:,} files in {N_FOLDERS:,} folders, {len(native_result)} models found "
              f"({sum(e.backend == 'ollama' for e in native_result)} Ollama blobs)")
        print(f"scan_all_local_models: {native * 1000:8.1f} ms  (median of {args.repeat})")
        print(f"python glob + os:      {python * 1000:8.1f} ms  (baseline)")
        print(f"speed-up:              {python / native:8.1f}x")


if __name__ == "__main__":
    main()
