"""Speed of scan_all_local_models against a straightforward Python scan (glob + os) of the
same model tree, measured in the same run.

The tree, under a temporary HOME: 20,000 files in 2,000 folders spread over ~/models,
~/.cache/velmora/models and LM Studio's folder (400 of them .gguf), plus an Ollama blob
store with 20 large sparse blobs and 20 small ones. Both scans run alternately; the
figures are medians. The two must find the same entries.

Usage: python bench/bench_scanner.py [--repeat N]
"""

import argparse
import glob
import os
import statistics
import tempfile
import time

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


def python_scan():
    """The scan written plainly with glob and os."""
    from velmora.backends.base import ModelEntry

    def size_mb(path):
        try:
            return os.path.getsize(path) // MB
        except OSError:
            return 0

    found, seen = [], set()

    def walk(folders, backend):
        for folder in folders:
            if not os.path.exists(folder):
                continue
            for path in glob.glob(os.path.join(folder, "**/*.gguf"), recursive=True):
                if path not in seen:
                    seen.add(path)
                    found.append(ModelEntry(name=os.path.basename(path), size_mb=size_mb(path), backend=backend,
                                            path=path))

    home = os.path.expanduser
    walk([home("~/models"), home("~/.cache/velmora/models"), "/mnt/d/models", "/mnt/e/models", "/models",
          "/opt/models"], "native")
    blobs = os.path.join(home("~/.ollama/models"), "blobs")
    if os.path.exists(blobs):
        for f in os.listdir(blobs):
            path = os.path.join(blobs, f)
            if os.path.isfile(path) and path not in seen and size_mb(path) > 100:
                seen.add(path)
                found.append(ModelEntry(name="ollama-blob-" + f[:12], size_mb=size_mb(path), backend="ollama",
                                        path=path))
    walk([home("~/.cache/lm-studio/models"), home("~/AppData/Roaming/LM Studio/models")], "lmstudio")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        n_files = build_tree(home)
        from velmora.engine.scanner import scan_all_local_models

        native_result = scan_all_local_models()
        assert native_result == python_scan(), "the two scans disagree"
        times = {"native": [], "python": []}
        for _ in range(args.repeat):
            for label, scan in (("native", scan_all_local_models), ("python", python_scan)):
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
