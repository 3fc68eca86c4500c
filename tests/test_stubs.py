"""The shipped type stubs agree with the modules, and the package type-checks."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

MODULES = [
    "velmora.engine.hardware",
    "velmora.engine.reader",
    "velmora.engine.planner",
    "velmora.engine.backend",
    "velmora.engine.monitor",
    "velmora.engine.evaluator",
    "velmora.engine.scanner",
    "velmora.cache.tessel",
    "velmora.cache.eviction",
    "velmora.cache.merging",
    "velmora.tools.search",
    "velmora.backends.ollama",
    "velmora.backends.lmstudio",
    "velmora.backends.vllm",
    "velmora.backends.remote",
]


def test_stubs_match_the_modules(tmp_path):
    # Run in tmp_path: stubtest keeps its cache in the working directory, where a relative
    # PYTHONPATH (such as src) would no longer lead to the package under test.
    search_path = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in search_path if p)}
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", *MODULES], capture_output=True, text=True,
                          cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stdout + done.stderr


def test_package_type_checks(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path), "-p", "velmora"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
