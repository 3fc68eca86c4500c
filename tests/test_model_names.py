"""Models by name (file names and Ollama name:tag) for the commands, the scan listing's
columns, and velmora recommend."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys

import pytest

from velmora.commands._shared import BUNDLED_MODEL

MB = 1 << 20


@pytest.fixture
def home(tmp_path):
    """A HOME with the bundled model under ~/models (and a link to it in velmora's own
    folder) and in Ollama's store as tiny:latest and tiny:q8."""
    home = tmp_path / "home"
    models = home / "models" / "sub"
    models.mkdir(parents=True)
    shutil.copy(BUNDLED_MODEL, models / "Tiny-F32.gguf")
    own = home / ".cache" / "velmora" / "models"
    own.mkdir(parents=True)
    os.symlink(models / "Tiny-F32.gguf", own / "linked.gguf")
    store = home / ".ollama" / "models"
    (store / "blobs").mkdir(parents=True)
    blob = store / "blobs" / ("sha256-" + "ab" * 32)
    shutil.copy(BUNDLED_MODEL, blob)
    os.truncate(blob, 101 * MB)  # the scanner lists blobs over 100 MB
    manifest = {"layers": [{"mediaType": "application/vnd.ollama.image.model", "digest": "sha256:" + "ab" * 32}]}
    for tag in ("latest", "q8"):
        path = store / "manifests" / "registry.ollama.ai" / "library" / "tiny" / tag
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(manifest))
    (home / "models" / "notes.gguf").write_text("not a model")
    with open(home / "models" / "cut.gguf", "wb") as f:
        f.write(BUNDLED_MODEL.read_bytes()[:100_000])
    return home


def velmora(home, *args):
    bin_dir = home.parent / "bin"
    bin_dir.mkdir(exist_ok=True)
    env = {**os.environ, "HOME": str(home), "PATH": str(bin_dir)}
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=120)


@pytest.mark.parametrize("name", ["Tiny-F32", "Tiny-F32.gguf", "linked", "tiny", "tiny:latest", "tiny:q8"])
def test_info_and_plan_take_a_name_the_scan_lists(home, name):
    for command in ("info", "plan"):
        done = velmora(home, command, name)
        assert (done.returncode, done.stderr) == (0, ""), command
        assert "  Model: tiny-llama\n" in done.stdout


def test_an_unknown_name_is_reported_as_a_missing_file(home):
    done = velmora(home, "info", "nothing-here")
    assert (done.returncode, done.stdout) == (1, "")
    assert "nothing-here" in done.stderr and "No such file" in done.stderr


def test_scan_lists_each_file_once_with_its_names_and_facts(home):
    done = velmora(home, "scan")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("Recommended models:")[0].splitlines()
    rows = {line.split()[0] + " " + line.split()[3]: line.split() for line in lines[3:] if line.strip()}
    # The file and the link to it are one line, answering to both names.
    assert rows["native Tiny-F32,"][:9] == ["native", "1", "MB", "Tiny-F32,", "linked", "F32", "296K", "yes",
                                           str(home / "models" / "sub" / "Tiny-F32.gguf")]
    assert rows["ollama tiny:latest,"][3:8] == ["tiny:latest,", "tiny:q8", "F32", "296K", "yes"]
    assert rows["native notes"][4:6] == ["not", "GGUF"]
    assert rows["native cut"][4:7] == ["F32", "296K", "incomplete"]
    assert len(rows) == 4


@pytest.mark.skipif(importlib.util.find_spec("llama_cpp") is None, reason="the llama.cpp binding (llama-cpp-python) is not installed")
def test_run_takes_a_name(home):
    done = velmora(home, "run", "tiny:q8", "-p", "Hello", "--max-tokens", 4)
    assert done.returncode == 0, done.stderr


def test_recommend_marks_the_largest_quantisation_that_fits(home):
    done = velmora(home, "recommend", "--ram", 16384, "--gpu-vram", 0, "--json")
    assert done.returncode == 0, done.stderr
    records = json.loads(done.stdout)
    mistral = {r["quant"]: r for r in records if r["name"] == "Mistral-7B"}
    assert [q for q, r in mistral.items() if r["best"]] == ["Q8_0"]
    assert mistral["Q8_0"]["fits"] and not mistral["F16"]["fits"]
    assert mistral["Q8_0"]["plan"]["n_gpu_layers"] == 0
    # A model nothing fits has no best choice; a bigger machine makes room for it.
    assert not any(r["best"] for r in records if r["name"] == "Llama-3.3-70B")
    bigger = json.loads(velmora(home, "recommend", "--ram", 131072, "--gpu-vram", 24576, "--json").stdout)
    best_70b = [r for r in bigger if r["name"] == "Llama-3.3-70B" and r["best"]]
    assert [r["quant"] for r in best_70b] == ["Q8_0"] and best_70b[0]["plan"]["n_gpu_layers"] > 0

    table = velmora(home, "recommend", "--ram", 16384, "--gpu-vram", 0)
    assert table.returncode == 0, table.stderr
    best_line = next(line for line in table.stdout.splitlines() if "Mistral-7B" in line and "Q8_0" in line)
    assert best_line.split()[:5] == ["*", "Mistral-7B", "Q8_0", "6.9", "GB"]
