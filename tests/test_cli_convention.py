"""The one command-line convention: one-line errors `velmora <command>: error: ...` with exit
status 1 or 2 (never a traceback), and `--json` documents equal to the API's records."""

import dataclasses
import json
import os
import subprocess
import sys

import pytest
from gguf_writer import model_records, write_gguf

from velmora.commands._shared import BUNDLED_MODEL

TINY = str(BUNDLED_MODEL)


def velmora(*args, env=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, args)], stdout=stdout,
                          stderr=subprocess.PIPE, stdin=stdin, text=True, env={**os.environ, **(env or {})},
                          timeout=300)


@pytest.fixture
def files(tmp_path):
    notes = tmp_path / "notes.gguf"
    notes.write_text("just some text\n")
    cut = tmp_path / "cut.gguf"
    cut.write_bytes(b"GGUF\x03\x00\x00\x00\x01")
    return {"missing": tmp_path / "absent.gguf", "directory": tmp_path, "text": notes, "cut": cut,
            "no tensors": write_gguf(tmp_path / "empty.gguf", model_records(name="Empty"))}


BAD = [
    # (arguments; {name} is a file of the fixture), exit status, start of the message
    (["run", "{missing}", "-p", "Hi"], 1, "cannot read {missing}: No such file or directory"),
    (["run", "{directory}", "-p", "Hi"], 1, "cannot read {directory}: Is a directory"),
    (["run", "{text}", "-p", "Hi"], 1, "Not a GGUF file: {text}"),
    (["run", "{cut}", "-p", "Hi"], 1, "{cut}: the GGUF header ends early"),
    (["run", TINY, "-f", "{missing}"], 1, "cannot read {missing}: No such file or directory"),
    (["info", "{missing}"], 1, "cannot read {missing}: No such file or directory"),
    (["chat", "--backend", "bogus", "-p", "Hi"], 2, "argument --backend: invalid choice: 'bogus'"),
    (["info", "{cut}"], 1, "{cut}: the GGUF header ends early"),
    (["plan", "{text}"], 1, "Not a GGUF file: {text}"),
    (["bench", "{directory}"], 1, "cannot read {directory}: Is a directory"),
    (["bench", TINY, "-p", "0", "-n", "0"], 1, "nothing to measure"),
    (["run", TINY, "-p", "Hi", "--max-tokens", "0"], 2, "argument --max-tokens: must be a whole number of at least 1"),
    (["run", TINY, "-p", "Hi", "--max-tokens", "-5"], 2, "argument --max-tokens: "),
    (["run", TINY, "-p", "Hi", "--context", "0"], 2, "argument --context: "),
    (["run", TINY, "-p", "Hi", "--temperature", "-1"], 2, "argument --temperature: "),
    (["run", TINY, "-p", "Hi", "--temperature", "nan"], 2, "argument --temperature: "),
    (["run", TINY, "-p", "Hi", "--top-p", "0"], 2, "argument --top-p: "),
    (["run", TINY, "-p", "Hi", "--top-p", "1.5"], 2, "argument --top-p: "),
    (["run", TINY, "-p", "Hi", "--top-k", "-1"], 2, "argument --top-k: "),
    (["run", TINY, "-p", "Hi", "--repeat-penalty", "0"], 2, "argument --repeat-penalty: "),
    (["run", TINY, "-p", "Hi", "--seed", "-1"], 2, "argument --seed: "),
    (["run", TINY, "-p", "Hi", "--seed", str(2**32)], 2, "argument --seed: "),
    (["run", TINY, "-p", "Hi", "--stop", ""], 2, "argument --stop: "),
    (["run", TINY, "-p", "Hi", "-f", "x"], 2, "argument -f/--file: not allowed with argument -p/--prompt"),
    (["run", TINY], 2, "no prompt"),
    (["run", TINY, "-p", "Hi", "--bogus"], 2, "unrecognized arguments: --bogus"),
    (["bench", TINY, "-r", "0"], 2, "argument -r/--repetitions: "),
    (["bench", TINY, "-o", "yaml"], 2, "argument -o/--output: invalid choice"),
    (["monitor", "--pid", "0"], 2, "argument --pid: "),
    (["search", "q", "--max-results", "0"], 2, "argument --max-results: "),
]


@pytest.mark.parametrize("args, status, message", BAD, ids=[" ".join(case[0]).replace(TINY, "TINY") for case in BAD])
def test_bad_invocations_give_one_line_and_the_exit_status(files, args, status, message):
    done = velmora(*(arg.format(**files) for arg in args))
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr.startswith(f"velmora {args[0]}: error: " + message.format(**files)), done.stderr
    assert done.stderr.count("\n") == 1


def test_unknown_commands_are_usage_errors_of_velmora_itself():
    done = velmora("fly")
    assert done.returncode == 2
    assert done.stderr.startswith("velmora: error: argument COMMAND: invalid choice: 'fly'")
    assert done.stderr.count("\n") == 1


def test_engine_failures_end_with_the_last_relevant_log_lines(files):
    done = velmora("run", files["no tensors"], "-p", "Hi")
    assert done.returncode == 1 and done.stderr.count("\n") == 1
    assert "(engine: " in done.stderr and "llama_model_loader: - kv" not in done.stderr


def test_numbers_too_large_for_the_engine_are_clamped_where_the_result_is_the_same():
    # A token budget beyond the context is the context; a context beyond the model's is the model's.
    done = velmora("run", TINY, "-p", "Hi", "--max-tokens", "9" * 20, "--context", "48", "--json")
    assert done.returncode == 0, done.stderr
    ran = json.loads(done.stdout)["reply"]["stats"]
    assert ran["generated_tokens"] <= 48 and ran["finish_reason"] == "length"
    done = velmora("run", TINY, "-p", "Hi", "--max-tokens", "2", "--context", "9" * 20, "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["plan"]["max_context"] == 2048


def test_a_full_disk_or_a_closed_pipe_gives_one_line():
    with open("/dev/full", "w") as full:
        done = velmora("info", TINY, stdout=full)
    assert done.returncode == 1
    assert done.stderr == "velmora info: error: No space left on device\n"
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = velmora("scan", stdout=write_end)
    finally:
        os.close(write_end)
    assert done.returncode == 1
    assert done.stderr == "velmora scan: error: Broken pipe\n"


def load_json(*args, env=None):
    done = velmora(*args, "--json", env=env)
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert document.pop("schema_version") == 1 and document.pop("command") == args[0]
    return document


def test_json_documents_are_the_records_of_the_api(tmp_path, monkeypatch):
    from velmora.engine.hardware import detect_hardware
    from velmora.engine.monitor import SystemStats
    from velmora.engine.planner import plan_inference
    from velmora.engine.reader import gguf_to_model_spec, read_gguf_header, read_gguf_metadata
    from velmora.engine.scanner import MODEL_CATALOG, scan_all_local_models

    asdict = dataclasses.asdict
    hw, spec = detect_hardware(), gguf_to_model_spec(TINY)
    assert load_json("hw") == {"hardware": asdict(hw)}
    header = asdict(read_gguf_header(TINY))
    del header["metadata"]  # carried once, as "metadata"
    assert load_json("info", TINY) == {"model": TINY, "spec": asdict(spec), "metadata": read_gguf_metadata(TINY),
                                       "header": header}
    plan = plan_inference(spec, hw, 4096)
    data_home = {"XDG_DATA_HOME": str(tmp_path / "data")}
    assert load_json("plan", TINY, env=data_home) == {
        "model": TINY, "hardware": asdict(hw), "spec": asdict(spec), "plan": asdict(plan), "measured": None}

    models = tmp_path / "home" / "models"
    models.mkdir(parents=True)
    write_gguf(models / "found.gguf", model_records())
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    scanned = load_json("scan")
    assert scanned["models"] == [asdict(entry) for entry in scan_all_local_models()] and scanned["models"]
    assert scanned["catalog"] == MODEL_CATALOG

    snapshot = load_json("monitor", "--once")
    assert snapshot["stats"].keys() == asdict(SystemStats()).keys()
    assert snapshot["gpus"] == [] and snapshot["process"] is None

    ran = load_json("run", TINY, "-p", "Hi", "--max-tokens", "4", "--temperature", "0", "--context", "512")
    assert ran["plan"] == asdict(plan_inference(spec, hw, 512))
    assert set(ran["reply"]) == {"text", "stats"}
    assert ran["reply"]["stats"]["generated_tokens"] == 4
