"""The hw, info and plan commands, run as real processes."""

import os
import struct
import subprocess
import sys

import pytest
from expected_reports import EIGHT_B_EVICTION_PLAN
from gguf_writer import ARRAY, STRING, UINT64, Raw, model_records, write_gguf

from velmora.commands._shared import BUNDLED_NOTE

HARDWARE_CPU_ONLY_TAIL = "  GPU:      None (CPU-only mode)\n\n"

EIGHT_B_REPORT = (
    "\n"
    "  Model: Llama-3-8B\n"
    "  ----------------------------------------\n"
    "  Parameters:  ~8.3B\n"
    "  Layers:      32\n"
    "  Heads:       32 Q / 8 KV\n"
    "  Head dim:    128\n"
    "  Context:     131,072\n"
    "  File size:   4.6 GB\n"
    "  Architecture: llama\n"
    "\n")


def velmora(bin_dir, *args):
    """Runs a command with `bin_dir` (the conftest fixture) as its whole PATH: no GPU query
    tool unless a test writes one."""
    env = {**os.environ, "PATH": str(bin_dir)}
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=120)


@pytest.fixture
def eight_b(tmp_path):
    # A sparse file: the size of a real 8B model, no disk space.
    return write_gguf(tmp_path / "llama-8b.gguf", model_records(name="Llama-3-8B"), size=4_920_000_000)


def test_hw_reports_the_gpus_the_tool_lists(bin_dir):
    tool = bin_dir / "nvidia-smi"
    tool.write_text("#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nprintf '0, RTX Test, 12288.0, 8.6\\n'\n")
    tool.chmod(0o755)
    done = velmora(bin_dir, "hw")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("\n  Velmora Hardware Profile\n")
    assert done.stdout.endswith("  GPU 0:    RTX Test (12288 MB)\n\n")


@pytest.mark.parametrize("command", ["hw", "plan"])
def test_a_query_tool_that_cannot_be_started_gives_a_one_line_error(bin_dir, command):
    (bin_dir / "nvidia-smi").write_text("#!/bin/sh\n")  # not executable
    done = velmora(bin_dir, command)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.endswith("velmora: error: cannot run the GPU query tool nvidia-smi: Permission denied\n")


def test_info_of_a_model_file(bin_dir, eight_b):
    done = velmora(bin_dir, "info", eight_b)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(EIGHT_B_REPORT + "  Header facts\n")


def test_plan_of_a_model_file(bin_dir, eight_b):
    done = velmora(bin_dir, "plan", eight_b, "--context", 131072, "--ram-budget", 28672, "--gpu-budget", 0)
    assert (done.returncode, done.stderr) == (0, "")
    hardware, rest = done.stdout.split(HARDWARE_CPU_ONLY_TAIL)
    assert hardware.startswith("\n  Velmora Hardware Profile\n")
    assert rest == EIGHT_B_REPORT + EIGHT_B_EVICTION_PLAN


@pytest.mark.parametrize("command", ["info", "plan"])
def test_bundled_model_when_none_is_given(bin_dir, command):
    done = velmora(bin_dir, command)
    assert done.returncode == 0
    assert done.stderr == BUNDLED_NOTE + "\n"
    assert "  Architecture: llama\n" in done.stdout
    if command == "plan":
        assert "  Velmora Inference Plan \u2014 " in done.stdout


BAD_FILES = {
    "missing": (lambda tmp: tmp / "absent.gguf", "cannot read {path}: No such file or directory"),
    "directory": (lambda tmp: tmp, "cannot read {path}: Is a directory"),
    "text file": (lambda tmp: write_text(tmp / "notes.gguf", "just some text\n"), "Not a GGUF file: {path}"),
    "cut short": (lambda tmp: write_text(tmp / "short.gguf", "GGUF\x03\x00"), "{path}: the GGUF header ends early"),
    "corrupt array size": (
        lambda tmp: write_gguf(tmp / "huge.gguf", [("k", ARRAY, Raw(struct.pack("<IQ", UINT64, 2**61)))]),
        "{path}: Array of 2305843009213693952 elements of 8 bytes is too large"),
    "text head count": (lambda tmp: write_gguf(tmp / "text.gguf", with_text("llama.attention.head_count")),
                        "{path}: unusable metadata ("),
}


def with_text(key):
    """Llama-style records with the figure under `key` written as text."""
    return [(k, STRING, str(v)) if k == key else (k, t, v) for k, t, v in model_records()]


def write_text(path, text):
    path.write_text(text)
    return path


@pytest.mark.parametrize("command", ["info", "plan"])
@pytest.mark.parametrize("make, message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_unusable_files_give_one_line_errors(bin_dir, tmp_path, command, make, message):
    path = make(tmp_path)
    done = velmora(bin_dir, command, path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("velmora: error: " + message.format(path=path))
    assert done.stderr.count("\n") == 1


@pytest.mark.parametrize("key, args, message", [
    ("llama.attention.head_count_kv", (), "n_kv_heads must be a number, not str"),
    ("llama.block_count", (), "n_layers must be a number, not str"),
    (None, ("--context", 10**20), "int too big to convert"),
])
def test_figures_that_cannot_be_planned_give_one_line_errors(bin_dir, tmp_path, key, args, message):
    path = write_gguf(tmp_path / "m.gguf", with_text(key) if key else model_records())
    done = velmora(bin_dir, "plan", path, *args)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"velmora: error: {path}: {message}\n"


def test_a_model_without_layers_is_described_but_not_planned(bin_dir, tmp_path):
    path = write_gguf(tmp_path / "no-blocks.gguf", model_records(block_count=None))
    assert velmora(bin_dir, "info", path).returncode == 0
    done = velmora(bin_dir, "plan", path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"velmora: error: {path}: cannot plan a model without layers (n_layers is 0)\n"
