"""Speed of detect_gpus against the same probe and query written with subprocess.run.

Run: PYTHONPATH=src python bench/bench_hardware.py
A stand-in nvidia-smi (a small shell script listing two GPUs) is put first on PATH; both
detectors start it twice per call (probe, then query) and must report the same GPUs.
The ratio is what counts: it is mostly the cost of starting and reaping the tool.
"""

import os
import stat
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from plain_versions import plain_detect_gpus  # noqa: E402
from velmora.engine.hardware import detect_gpus  # noqa: E402
from timing import best_of  # noqa: E402

TOOL = """#!/bin/sh
[ "$1" = --version ] && exit 0
echo "0, NVIDIA GeForce RTX 4090, 24564, 8.9"
echo "1, Tesla T4, 15360, 7.5"
"""


def main():
    with tempfile.TemporaryDirectory() as bin_dir:
        tool = os.path.join(bin_dir, "nvidia-smi")
        with open(tool, "w") as f:
            f.write(TOOL)
        os.chmod(tool, stat.S_IRWXU)
        os.environ["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
        assert detect_gpus() == plain_detect_gpus() and len(detect_gpus()) == 2, "the two detectors disagree"
        t_python = best_of(plain_detect_gpus, 5, calls=50)
        t_native = best_of(detect_gpus, 5, calls=50)
    print("detect_gpus with a stand-in nvidia-smi (probe + query: two tool runs per call)")
    print(f"  subprocess.run:  {t_python * 1e3:8.2f} ms per call")
    print(f"  velmora native:  {t_native * 1e3:8.2f} ms per call")
    print(f"  ratio:           {t_python / t_native:8.2f} (subprocess.run time / native time)")


if __name__ == "__main__":
    main()
