"""Local model discovery: real folder trees under a temporary HOME, sparse files for sizes."""

import glob
import os
import platform
import subprocess
import sys

import pytest
from plain_versions import SYSTEM_MODEL_FOLDERS

from velmora.backends.base import ModelEntry
from velmora.engine import scanner

MB = 1048576
SYSTEM_FOLDERS = [*SYSTEM_MODEL_FOLDERS, "/usr/share/ollama/.ollama/models"]
needs_clean_system = pytest.mark.skipif(
    any(os.path.lexists(f) for f in SYSTEM_FOLDERS), reason="this machine has system-wide model folders"
)


def sparse(path, size=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb"):
        pass
    os.truncate(path, size)
    return path


def found(home, backend=None):
    """(backend, name, size_mb, path) of the entries under `home`."""
    return [
        (e.backend, e.name, e.size_mb, e.path)
        for e in scanner.scan_all_local_models()
        if e.path.startswith(str(home)) and backend in (None, e.backend)
    ]


@needs_clean_system
def test_nothing_found_when_no_folder_exists(home):
    assert scanner.scan_all_local_models() == []
    assert scanner._find_ollama_dir() is None


def test_walk_finds_what_recursive_glob_finds_in_the_same_order(home, tmp_path):
    models = home / "models"
    for rel in ["top.gguf", "a/b/deep.gguf", "a/b/c/deeper.gguf", "a/sibling.gguf", "z/last.gguf",
                "a/UPPER.GGUF", "a/notes.txt", "a/partial.gguf.part", ".hidden.gguf", ".cache/in-hidden.gguf",
                "odd.gguf/inside.gguf"]:
        sparse(models / rel)
    sparse(tmp_path / "outside/linked.gguf")
    os.symlink(tmp_path / "outside", models / "a/link")
    os.symlink(tmp_path / "missing", models / "dangling.gguf")
    with open(os.fsencode(models) + b"/caf\xe9.gguf", "wb"):  # not UTF-8: kept as the host decodes it
        pass

    entries = found(home)
    expected = glob.glob(os.path.join(str(models), "**/*.gguf"), recursive=True)
    assert [path for _, _, _, path in entries] == expected
    assert {name for _, name, _, _ in entries} == {
        "top.gguf", "deep.gguf", "deeper.gguf", "sibling.gguf", "last.gguf", "odd.gguf", "inside.gguf",
        "linked.gguf", "dangling.gguf", "caf\udce9.gguf",
    }
    assert {backend for backend, _, _, _ in entries} == {"native"}
    assert all(isinstance(e, ModelEntry) for e in scanner.scan_all_local_models())


@pytest.mark.parametrize("size, size_mb", [(0, 0), (MB - 1, 0), (MB, 1), (5 * MB + 1, 5), (4097 * MB, 4097)])
def test_size_is_floored_to_whole_megabytes(home, size, size_mb):
    path = sparse(home / ".cache/velmora/models/m.gguf", size)
    assert found(home) == [("native", "m.gguf", size_mb, str(path))]


@pytest.mark.parametrize("folder, backend", [("models", "native"), (".cache/lm-studio/models", "lmstudio")])
def test_unreadable_size_counts_as_zero_in_every_walk(home, folder, backend):
    sparse(home / folder / "good.gguf", 3 * MB)
    os.symlink(home / "gone", home / folder / "broken.gguf")
    assert sorted(found(home)) == [
        (backend, "broken.gguf", 0, str(home / folder / "broken.gguf")),
        (backend, "good.gguf", 3, str(home / folder / "good.gguf")),
    ]


def test_passes_come_in_order_and_only_large_regular_blobs_count(home):
    blobs = home / ".ollama/models/blobs"
    sparse(blobs / "sha256-0123456789abcdef", 101 * MB)
    sparse(blobs / "sha256-exactly100", 100 * MB)
    sparse(blobs / "sha256-small", MB)
    (blobs / "sha256-subfolder").mkdir()
    sparse(blobs / "sha256-subfolder/huge", 500 * MB)
    os.symlink(blobs / "sha256-0123456789abcdef", blobs / "linked-to-big-blob")
    sparse(blobs / ("é" * 20), 4096 * MB)
    sparse(home / ".cache/lm-studio/models/pub/repo/l.gguf", 2 * MB)
    sparse(home / "models/n.gguf", MB)

    big_blobs = {
        "sha256-0123456789abcdef": ("ollama", "ollama-blob-sha256-01234", 101, str(blobs / "sha256-0123456789abcdef")),
        "linked-to-big-blob": ("ollama", "ollama-blob-linked-to-bi", 101, str(blobs / "linked-to-big-blob")),
        "é" * 20: ("ollama", "ollama-blob-" + "é" * 12, 4096, str(blobs / ("é" * 20))),
    }
    assert found(home) == [
        ("native", "n.gguf", 1, str(home / "models/n.gguf")),
        *[big_blobs[f] for f in os.listdir(blobs) if f in big_blobs],
        ("lmstudio", "l.gguf", 2, str(home / ".cache/lm-studio/models/pub/repo/l.gguf")),
    ]


@pytest.mark.parametrize("make", [os.makedirs, sparse], ids=["folder", "plain-file"])
def test_ollama_store_in_home_is_found_as_any_entry(home, make):
    make(home / ".ollama/models")
    assert scanner._find_ollama_dir() == str(home / ".ollama/models")


def test_a_replaced_ollama_finder_is_honoured(home, tmp_path, monkeypatch):
    sparse(tmp_path / "store/blobs/sha256-feedfacecafe0000", 200 * MB)
    monkeypatch.setattr(scanner, "_find_ollama_dir", lambda: str(tmp_path / "store"))
    names = [e.name for e in scanner.scan_all_local_models() if e.backend == "ollama"]
    assert names == ["ollama-blob-sha256-feedf"]

    class Undecided:
        def __bool__(self):
            raise ValueError("cannot tell")

    monkeypatch.setattr(scanner, "_find_ollama_dir", Undecided)
    with pytest.raises(ValueError, match="^cannot tell$"):
        scanner.scan_all_local_models()


@pytest.mark.parametrize(
    "system, desktop_searched", [("Linux", False), ("Darwin", False), ("Windows", True)]
)
def test_desktop_only_on_windows_and_lm_studio_everywhere(home, monkeypatch, system, desktop_searched):
    monkeypatch.setattr(platform, "system", lambda: system)
    sparse(home / "Desktop/d.gguf")
    sparse(home / "AppData/Roaming/LM Studio/models/w.gguf")
    names = [(backend, name) for backend, name, _, _ in found(home)]
    assert names == [("native", "d.gguf")] * desktop_searched + [("lmstudio", "w.gguf")]


def test_a_path_string_is_reported_once_and_other_strings_again(home, monkeypatch):
    sparse(home / "models/m.gguf")
    os.makedirs(home / ".cache/lm-studio")
    os.symlink(home / "models", home / ".cache/lm-studio/models")
    assert [(b, p) for b, _, _, p in found(home)] == [
        ("native", str(home / "models/m.gguf")),
        ("lmstudio", str(home / ".cache/lm-studio/models/m.gguf")),
    ]

    # When two folders expand to the same string, the first pass keeps the file.
    expanduser = os.path.expanduser
    monkeypatch.setattr(
        os.path, "expanduser", lambda p: expanduser("~/models" if p == "~/.cache/lm-studio/models" else p)
    )
    assert [(b, p) for b, _, _, p in found(home)] == [("native", str(home / "models/m.gguf"))]


def test_symbolic_link_loops_end_the_walk_without_repeats(home):
    models = home / "models"
    sparse(models / "a/m.gguf")
    sparse(models / "b/n.gguf")
    os.symlink(models, models / "a/back-to-top")
    os.symlink(models / "b", models / "b/itself")
    os.symlink(models / "a", models / "b/to-a")  # not a loop from b: walked once more
    assert sorted(p for _, _, _, p in found(home)) == [
        str(models / "a/m.gguf"), str(models / "b/n.gguf"), str(models / "b/to-a/m.gguf"),
    ]


def test_folder_names_with_pattern_characters_are_taken_literally(tmp_path, monkeypatch):
    home = tmp_path / "user[1]"
    monkeypatch.setenv("HOME", str(home))
    sparse(home / "models/real.gguf")
    sparse(tmp_path / "user1/models/decoy.gguf")
    assert [name for _, name, _, _ in found(home)] == ["real.gguf"]


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_unlistable_blob_folder_raises(home):
    blobs = home / ".ollama/models/blobs"
    blobs.mkdir(parents=True)
    blobs.chmod(0)
    try:
        with pytest.raises(PermissionError):
            scanner.scan_all_local_models()
        out = run_cli(home, "scan")
        assert (out.returncode, out.stdout) == (1, "")
        assert out.stderr == f"velmora scan: error: cannot read {blobs}: Permission denied\n"
    finally:
        blobs.chmod(0o755)


def test_module_surface():
    assert scanner.__doc__ == "Local Model Scanner — discovers models from all installed backends."
    assert scanner.ModelEntry is ModelEntry
    with pytest.raises(TypeError, match=r"^scan_all_local_models\(\) takes exactly 0 positional arguments \(1 given\)$"):
        scanner.scan_all_local_models(1)


def test_catalog_layout():
    catalog = scanner.MODEL_CATALOG
    assert [row["name"] for row in catalog] == [
        "Qwen3.5-35B-A3B", "Qwen3.5-122B-A10B", "Llama-3.3-70B", "Llama-3.2-3B", "Gemma-3-27B",
        "Qwen2.5-3B", "Qwen3-4B", "DeepSeek-R1-14B", "Phi-4-14B", "Mistral-7B",
    ]
    for row in catalog:
        assert list(row) == ["name", "repo", "params", "type", "tags", "recommended_quant"]
        assert row["type"] in ("Dense", "MoE") and row["repo"].endswith("-GGUF")
        classes = list(row["recommended_quant"])
        assert classes and classes == sorted(classes, key=lambda c: int(c[:-2])) and set(classes) <= {"8gb", "16gb", "32gb", "64gb"}
    assert catalog[2]["repo"].split("/")[0] == catalog[3]["repo"].split("/")[0]
    assert catalog[0] == {
        "name": "Qwen3.5-35B-A3B", "repo": "unsloth/Qwen3.5-35B-A3B-GGUF", "params": "35B", "type": "MoE",
        "tags": ["chat", "reasoning"], "recommended_quant": {"8gb": "Q4_K_M", "16gb": "Q4_K_M", "32gb": "Q4_K_XL"},
    }


def run_cli(home, *args):
    # Strict UTF-8 output, as on a usual desktop terminal.
    env = dict(os.environ, HOME=str(home), PYTHONIOENCODING="utf-8:strict")
    return subprocess.run([sys.executable, "-m", "velmora", *args], env=env, capture_output=True, text=True,
                          timeout=60)


def test_scan_command_lists_models_then_catalog(home):
    sparse(home / "models/big.gguf", 3000 * MB)
    with open(os.fsencode(home / "models") + b"/caf\xe9.gguf", "wb"):  # a name that is not UTF-8
        pass
    sparse(home / "models/title\x1b]0;x\x07\n.gguf")  # a name that would drive the terminal
    out = run_cli(home, "scan")
    assert out.returncode == 0, out.stderr
    model_line = next(line for line in out.stdout.splitlines() if "big.gguf" in line)
    assert model_line.split() == ["native", "3,000", "MB", "big", "not", "GGUF", str(home / "models/big.gguf")]
    odd_line = next(line for line in out.stdout.splitlines() if "caf" in line)
    assert odd_line.split() == ["native", "0", "MB", "caf\ufffd", "not", "GGUF", str(home / "models/caf\ufffd.gguf")]
    hostile_line = next(line for line in out.stdout.splitlines() if "title" in line)
    assert hostile_line.split() == ["native", "0", "MB", "title\\x1b]0;x\\x07\\x0a", "not", "GGUF",
                                    str(home / "models/title\\x1b]0;x\\x07\\x0a.gguf")]
    assert out.stdout.index("big.gguf") < out.stdout.index("Recommended models:")
    assert "TheBloke/Mistral-7B-Instruct-v0.2-GGUF" in out.stdout


def test_scan_command_reports_a_scan_failure(monkeypatch, capsys):
    from velmora import cli

    def unlistable():
        raise PermissionError(13, "Permission denied", "/store/blobs")

    monkeypatch.setattr(scanner, "scan_all_local_models", unlistable)
    assert cli.main(["scan"]) == 1
    assert capsys.readouterr() == ("", "velmora scan: error: cannot read /store/blobs: Permission denied\n")


@needs_clean_system
def test_scan_command_without_models(home):
    out = run_cli(home, "scan")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("No local models found.\n")
    assert "Qwen3.5-35B-A3B" in out.stdout
