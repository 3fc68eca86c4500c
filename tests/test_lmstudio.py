"""LMStudioBackend: detection by `lms`, the server or the install folders; models from the
server or the disk; `lms` commands with their arguments."""

import os

import pytest

from velmora.backends.base import BackendInfo, ModelEntry
from velmora.backends.lmstudio import LMStudioBackend


def test_detect_by_lms_version(fake_tool, bin_dir, home, closed_url):
    fake_tool("lms", "print('  0.3.9  ')")
    assert LMStudioBackend(closed_url).detect() == BackendInfo(
        name="lmstudio", version="0.3.9", available=True, details="LM Studio 0.3.9")
    assert fake_tool.calls("lms") == [["version"]]


def test_detect_falls_back_to_the_server_then_the_folders(fake_tool, bin_dir, home, openai_server, closed_url):
    fake_tool("lms", "sys.exit(1)")  # a failing tool counts as absent
    info = LMStudioBackend(openai_server.url).detect()
    assert (info.version, info.available, info.details) == ("api", True, f"LM Studio at {openai_server.url}")
    (bin_dir / "lms").unlink()
    info = LMStudioBackend(closed_url).detect()
    assert (info.version, info.available) == ("", False)
    assert info.details.startswith("LM Studio not found. https://")
    (home / "AppData" / "Roaming" / "LM Studio").mkdir(parents=True)
    assert LMStudioBackend(closed_url).detect() == BackendInfo(
        name="lmstudio", version="installed", available=False, details="LM Studio installed (not running)")


def test_detect_raises_what_is_not_a_missing_tool(bin_dir, home, closed_url):
    (bin_dir / "lms").write_text("#!/bin/sh\n")
    (bin_dir / "lms").chmod(0o644)  # there, but not executable
    with pytest.raises(PermissionError):
        LMStudioBackend(closed_url).detect()


def test_models_from_the_server_without_a_disk_scan(openai_server, home):
    (home / ".cache" / "lm-studio" / "models").mkdir(parents=True)
    (home / ".cache" / "lm-studio" / "models" / "a.gguf").write_bytes(b"x")
    assert LMStudioBackend(openai_server.url).list_models() == [
        ModelEntry(name="org/Model-7B-Instruct-GGUF", backend="lmstudio"), ModelEntry(name="other", backend="lmstudio")]
    from http_servers import json_reply
    openai_server.replies["/v1/models"] = json_reply({"data": []})
    assert LMStudioBackend(openai_server.url).list_models() == []


def test_models_from_the_disk_when_no_server_answers(home, closed_url):
    first = home / ".cache" / "lm-studio" / "models"
    (first / "org" / "repo").mkdir(parents=True)
    (first / "org" / "repo" / "same.gguf").write_bytes(b"\0" * 1_048_575)
    (first / "top.gguf").write_bytes(b"\0" * 2_097_152)
    (first / "notes.txt").write_text("x")
    second = home / "AppData" / "Roaming" / "LM Studio" / "models"
    (second / "x").mkdir(parents=True)
    (second / "x" / "same.gguf").write_bytes(b"")
    found = LMStudioBackend(closed_url).list_models()
    assert sorted((m.name, m.size_mb, m.path, m.backend) for m in found[:2]) == [
        ("same.gguf", 0, str(first / "org" / "repo" / "same.gguf"), "lmstudio"),
        ("top.gguf", 2, str(first / "top.gguf"), "lmstudio")]
    assert (found[2].name, found[2].path) == ("same.gguf", str(second / "x" / "same.gguf"))
    assert len(found) == 3


def test_lms_commands_take_the_model_as_one_argument(fake_tool, home):
    fake_tool("lms")
    backend = LMStudioBackend()
    name = "org/model name; rm -rf $HOME `x` | cat"
    assert backend.pull(name, progress_callback=None) == name
    assert backend.load(name, n_ctx=8192, gpu="max") is None
    assert (backend.is_loaded, backend._model, backend.stats().model_name) == (True, name, name)
    backend.unload()
    assert (backend.is_loaded, backend._model) == (False, "")
    assert fake_tool.calls("lms") == [["get", name], ["load", name, "--yes"], ["unload", "--yes"]]
    assert os.listdir(home) == []


def test_lms_failures_are_not_reported(fake_tool, bin_dir):
    backend = LMStudioBackend()
    assert backend.pull("m") == "m"  # no lms at all
    backend.load("m")
    assert backend.is_loaded
    fake_tool("lms", "sys.exit(3)")
    backend.unload()
    assert not backend.is_loaded
    with pytest.raises(TypeError, match="Argument 'n_ctx' has incorrect type"):
        backend.load("m", n_ctx=None)
