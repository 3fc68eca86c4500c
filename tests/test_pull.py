"""velmora pull against a hub stand-in on 127.0.0.1: choosing the file, the fit check, resuming
after Ctrl-C, checksums, and file names from the listing that would leave the models folder."""

import hashlib
import io
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from gguf_model import Q4_0, Q8_0, llama_tensors, write_model
from gguf_writer import model_records
from test_remote import packaged_model

from velmora.commands.pull import destination, quant_of


@pytest.fixture
def env(tmp_path, hub):
    (tmp_path / "home").mkdir()
    (tmp_path / "bin").mkdir()
    return {**os.environ, "HOME": str(tmp_path / "home"), "VELMORA_HUB": hub.url, "PATH": str(tmp_path / "bin")}


def models_dir(env):
    return os.path.join(env["HOME"], ".cache", "velmora", "models")


def pull(env, *args):
    return subprocess.run([sys.executable, "-m", "velmora", "pull", *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=120)


def error_of(done):
    """The message of the one error line (the command is named in it once the command line
    sets its name for errors)."""
    match = re.fullmatch(r"velmora(?: pull)?: error: (.*)", done.stderr.splitlines()[-1])
    assert match, done.stderr
    return match[1]


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def small_models(tmp_path, storage, hub):
    """A repository with a 29 MB Q4_0 and a 55 MB Q8_0 build of one small model."""
    records = model_records(block_count=4, embedding_length=512, head_count=8, head_count_kv=8, context_length=4096)
    for quant, ggml_type in (("Q4_0", Q4_0), ("Q8_0", Q8_0)):
        path = tmp_path / f"small-{quant}.gguf"
        write_model(path, records, llama_tensors(4, 512, 32000, ggml_type) + [("big", (512, 60000), ggml_type)])
        storage.add(path.name, path)
    hub.add_repo("org/small-GGUF", {"small-Q4_0.gguf": "small-Q4_0.gguf", "small-Q8_0.gguf": "small-Q8_0.gguf",
                                    "README.md": "small-Q4_0.gguf"})


@pytest.mark.parametrize("options, picked", [
    (["--quant", "q8_0"], "small-Q8_0.gguf"),
    (["--file", "small-Q4_0.gguf"], "small-Q4_0.gguf"),
    ([], "small-Q8_0.gguf"),                         # the largest that fits
    (["--ram", 4096 + 50], "small-Q4_0.gguf"),       # only the smaller one fits
])
def test_pull_picks_plans_and_saves_with_the_checksum(tmp_path, storage, hub, env, options, picked):
    small_models(tmp_path, storage, hub)
    done = pull(env, "org/small-GGUF", *options)
    assert done.returncode == 0, done.stderr
    saved = os.path.join(models_dir(env), picked)
    assert done.stdout.endswith(f"Saved {saved} (SHA-256 checked)\n")
    assert "Velmora Inference Plan" in done.stdout
    assert sha256(saved) == sha256(tmp_path / picked)
    assert os.listdir(models_dir(env)) == [picked]  # no .partial left behind
    # Not a terminal: progress comes as plain lines.
    assert done.stderr.rstrip().splitlines()[-1].startswith("  100.0% [")


def test_a_model_that_does_not_fit_is_not_downloaded_unless_forced(tmp_path, storage, hub, env):
    big = tmp_path / "huge-Q8_0.gguf"  # 70 GB, sparse
    write_model(big, model_records(block_count=80), [("w", (8192, 8_600_000), Q8_0)])
    storage.add(big.name, big, hashed=False)
    hub.add_repo("org/huge", {big.name: big.name})
    done = pull(env, "org/huge", "--ram", 16384)
    assert done.returncode == 1
    assert error_of(done).startswith("huge-Q8_0.gguf does not fit this machine")
    assert "--force downloads it anyway" in done.stderr
    assert storage.log.bytes_sent < 2 * 65536  # only the header was read
    assert not os.path.exists(models_dir(env))

    small_models(tmp_path, storage, hub)
    forced = pull(env, "org/small-GGUF", "--quant", "Q4_0", "--ram", 100, "--force")
    assert forced.returncode == 0, forced.stderr
    assert os.path.exists(os.path.join(models_dir(env), "small-Q4_0.gguf"))


def test_ctrl_c_keeps_a_partial_file_that_the_next_pull_resumes(tmp_path, storage, hub, env):
    model = packaged_model()
    storage.add("smollm2.gguf", model)
    hub.add_repo("org/smol", {"SmolLM2-135M-Instruct.Q4_1.gguf": "smollm2.gguf"})
    storage.stall_after = 40 << 20
    # Ctrl-C as on a terminal, also when the suite runs where SIGINT is ignored (a background job).
    first = subprocess.Popen([sys.executable, "-m", "velmora", "pull", "org/smol"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert storage.stalled.wait(60)
    final = os.path.join(models_dir(env), "SmolLM2-135M-Instruct.Q4_1.gguf")
    partial = final + ".partial"
    while not os.path.exists(partial) or os.path.getsize(partial) < (32 << 20):
        assert first.poll() is None
        time.sleep(0.01)
    first.send_signal(signal.SIGINT)
    out, err = first.communicate(timeout=60)
    assert first.returncode == 130, err
    kept = os.path.getsize(partial)
    assert not os.path.exists(final)
    assert f"Interrupted: {kept:,} of {os.path.getsize(model):,} bytes kept in {partial}" in err

    storage.resume.set()
    requests_before = len(storage.log.requests)
    second = pull(env, "org/smol")
    assert second.returncode == 0, second.stderr
    assert f"Resuming at {kept:,} of" in second.stdout
    download = storage.log.requests[-1]
    assert download["Range"] == f"bytes={kept}-" and download["If-Range"] == storage.files["smollm2.gguf"].etag
    assert len(storage.log.requests) > requests_before
    assert sha256(final) == storage.files["smollm2.gguf"].sha256
    assert sorted(os.listdir(models_dir(env))) == ["SmolLM2-135M-Instruct.Q4_1.gguf"]


def test_a_broken_connection_leaves_a_partial_file_the_next_pull_completes(tmp_path, storage, hub, env):
    storage.add("smollm2.gguf", packaged_model())
    hub.add_repo("org/smol", {"smol-Q4_1.gguf": "smollm2.gguf"})
    storage.fault = "broken"
    done = pull(env, "org/smol")
    assert done.returncode == 1
    assert error_of(done) == (f"{hub.url}/org/smol/resolve/main/smol-Q4_1.gguf: the connection ended after "
                              "49,181,216 of 98,362,432 bytes; run the same command again to resume")
    assert sorted(os.listdir(models_dir(env))) == ["smol-Q4_1.gguf.partial", "smol-Q4_1.gguf.partial.validator"]
    storage.fault = None
    again = pull(env, "org/smol")
    assert again.returncode == 0, again.stderr
    assert "Resuming at 49,181,216 of 98,362,432 bytes." in again.stdout
    assert os.listdir(models_dir(env)) == ["smol-Q4_1.gguf"]


def test_a_corrupted_byte_is_caught_and_nothing_is_kept(tmp_path, storage, hub, env):
    model = packaged_model()
    storage.add("smollm2.gguf", model, corrupt_at=50_000_000)
    hub.add_repo("org/smol", {"smol-Q4_1.gguf": "smollm2.gguf"})
    done = pull(env, "org/smol")
    assert done.returncode == 1
    assert error_of(done).startswith("the download's SHA-256 is")
    assert f"not the expected {sha256(model)}; it was discarded" in done.stderr
    assert os.listdir(models_dir(env)) == []


@pytest.mark.parametrize("name", ["../escape.gguf", "/tmp/escape.gguf", "sub/../../escape.gguf", "a\\..\\escape.gguf"])
def test_listed_names_that_leave_the_models_folder_are_refused(tmp_path, storage, hub, env, name):
    small_models(tmp_path, storage, hub)
    hub.add_repo("org/evil", {name: "small-Q4_0.gguf"})
    done = pull(env, "org/evil", "--file", name)
    assert (done.returncode, done.stdout) == (1, "")
    assert error_of(done).startswith("refusing the file name ")
    assert storage.log.requests == []
    assert not (tmp_path / "home" / ".cache" / "velmora" / "escape.gguf").exists()


def test_an_address_whose_last_segment_climbs_out_is_refused(env, storage):
    done = pull(env, f"{storage.url}/files/..%2F..%2Fescape.gguf")
    assert done.returncode == 1 and "refusing the file name '../../escape.gguf'" in done.stderr
    assert storage.log.requests == []


def test_a_server_that_ignores_ranges_is_not_downloaded_from(tmp_path, storage, hub, env):
    small_models(tmp_path, storage, hub)
    storage.ignore_ranges = True
    done = pull(env, "org/small-GGUF")
    assert done.returncode == 1 and "the server ignores range requests" in done.stderr


def test_destination_keeps_folders_inside_the_models_folder(tmp_path):
    assert destination("Q4_K_M/model.gguf", tmp_path) == tmp_path / "Q4_K_M" / "model.gguf"


@pytest.mark.parametrize("name, quant", [
    ("Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Q4_K_M"), ("model.q8_0.gguf", "Q8_0"),
    ("Qwen3-30B-A3B-UD-Q4_K_XL.gguf", "Q4_K_XL"), ("phi-4-IQ2_XXS.gguf", "IQ2_XXS"), ("model.gguf", ""),
])
def test_quantisation_from_file_names(name, quant):
    assert quant_of(name) == quant


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, expected", [
    (Terminal(), "\r   50.0% [###############               ] 50.0 of 100.0 MB  50.0 MB/s  0:01 left"
                 "\r  100.0% [##############################] 100.0 of 100.0 MB  50.0 MB/s  0:00 left\n"),
    (io.StringIO(), "   50.0% [###############               ] 50.0 of 100.0 MB  50.0 MB/s  0:01 left\n"
                    "  100.0% [##############################] 100.0 of 100.0 MB  50.0 MB/s  0:00 left\n"),
])
def test_progress_redraws_on_a_terminal_and_prints_lines_otherwise(monkeypatch, stream, expected):
    from velmora.commands import pull as pull_module

    clock = iter([0.0, 1.0, 2.0, 2.0])
    monkeypatch.setattr(pull_module.time, "monotonic", lambda: next(clock))
    progress = pull_module.Progress(100 << 20, 0, stream)
    progress.advance(50 << 20)
    progress.advance(50 << 20)
    progress.finish()
    assert stream.getvalue() == expected
