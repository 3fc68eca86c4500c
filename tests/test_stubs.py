"""The shipped type stubs agree with the modules, and the package type-checks."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

from native_modules import native_module_names


def stubtest(tmp_path, modules, **env):
    # Run in tmp_path: stubtest keeps its cache in the working directory, where a relative
    # PYTHONPATH (such as src) would no longer lead to the package under test.
    search_path = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in search_path if p), **env}
    return subprocess.run([sys.executable, "-m", "mypy.stubtest", *modules], capture_output=True, text=True,
                          cwd=tmp_path, env=env)


def test_stubs_match_the_modules(tmp_path):
    done = stubtest(tmp_path, native_module_names())
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize(
    "stub_line, changed",
    [
        ("weight_a: float = 0.5", "weight_a: float = 0.5"),  # the unchanged copy passes
        ("weight_a: float = 0.5", "weight_a: float = 0.7"),
        ("weight_b: float = 0.5", "weight_b: float = 0.5, extra: int = 0"),
    ],
)
def test_a_stub_that_differs_from_the_module_fails_the_check(tmp_path, stub_line, changed):
    import velmora

    # A copy of the package's stubs, found first on mypy's path, with one signature changed.
    stubs = tmp_path / "stubs" / "velmora"
    shutil.copytree(Path(velmora.__file__).parent, stubs, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    merging = stubs / "cache" / "merging.pyi"
    assert stub_line in merging.read_text()
    merging.write_text(merging.read_text().replace(stub_line, changed))
    done = stubtest(tmp_path, ["velmora.cache.merging"], MYPYPATH=str(tmp_path / "stubs"))
    if changed == stub_line:
        assert done.returncode == 0, done.stdout
    else:
        assert done.returncode == 1
        assert "velmora.cache.merging.KVMerger.merge_entries is inconsistent" in done.stdout


def test_package_type_checks(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path), "-p", "velmora"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
