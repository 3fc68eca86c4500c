"""System monitor: snapshots through psutil or /proc/meminfo, and a fake nvidia-smi first on PATH."""

import dataclasses
import os
import platform
import signal
import subprocess
import sys
import time

import psutil
import pytest

from velmora.engine import monitor
from velmora.engine.monitor import SystemMonitor, SystemStats, get_monitor

QUERY_ARGS = ("--query-gpu=name,utilization.gpu,memory.total,memory.used,temperature.gpu,power.draw "
              "--format=csv,noheader,nounits")
GPU_FIELDS = ("gpu_name", "gpu_util_percent", "gpu_vram_total_mb", "gpu_vram_used_mb", "gpu_vram_percent",
              "gpu_temp_c", "gpu_power_w")
NO_GPU = ("", 0.0, 0, 0, 0.0, 0.0, 0.0)


def write_gpu_tool(bin_dir, output, status=0, delay=0):
    """A fake nvidia-smi that logs its arguments and prints `output`."""
    (bin_dir / "out.txt").write_text(output)
    tool = bin_dir / "nvidia-smi"
    tool.write_text(
        "#!/bin/sh\n"
        f"printf '%s\\n' \"$*\" >> '{bin_dir / 'args.log'}'\n"
        + (f"exec /bin/sleep {delay}\n" if delay else "")
        + f"while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done < '{bin_dir / 'out.txt'}'\n"
        f"exit {status}\n")
    tool.chmod(0o755)
    return bin_dir / "args.log"


def gpu_fields(stats):
    return tuple(getattr(stats, name) for name in GPU_FIELDS)


def test_system_stats_record():
    fields = dataclasses.fields(SystemStats)
    assert [f.name for f in fields] == [
        "timestamp", "cpu_percent", "cpu_cores", "ram_total_mb", "ram_used_mb", "ram_percent", *GPU_FIELDS,
        "process_ram_mb", "tokens_generated", "tokens_per_sec", "extra"]
    a, b = SystemStats(), SystemStats()
    assert a == b and a.extra == {} and a.extra is not b.extra
    assert a.gpu_name == "" and a.cpu_cores == 0 and a.timestamp == 0.0


def test_to_dict_layout_leaves_out_extra():
    stats = SystemStats(1.5, 12.25, 8, 16000, 8000, 50.0, "GPU A", 35.0, 24564, 1200, 1200 / 24564 * 100, 45.0,
                        0.0, 123.456789, 42, 17.5, extra={"note": 1})
    d = stats.to_dict()
    assert d == {
        "timestamp": 1.5,
        "cpu": {"percent": 12.25, "cores": 8},
        "ram": {"total_mb": 16000, "used_mb": 8000, "percent": 50.0},
        "gpu": {"name": "GPU A", "util_percent": 35.0, "vram_total_mb": 24564, "vram_used_mb": 1200,
                "vram_percent": 1200 / 24564 * 100, "temp_c": 45.0, "power_w": 0.0},
        "process": {"ram_mb": 123.456789},
        "inference": {"tokens": 42, "tps": 17.5},
    }
    assert list(d) == ["timestamp", "cpu", "ram", "gpu", "process", "inference"]
    assert list(d["gpu"]) == ["name", "util_percent", "vram_total_mb", "vram_used_mb", "vram_percent", "temp_c",
                              "power_w"]
    assert d is not stats.to_dict()


def test_get_monitor_is_shared(monkeypatch):
    monkeypatch.setattr(monitor, "_monitor", None)
    first = get_monitor()
    assert isinstance(first, SystemMonitor) and monitor._monitor is first and get_monitor() is first


def test_psutil_snapshot(bin_dir):
    mon = SystemMonitor()
    assert mon._psutil is psutil and mon._process.pid == os.getpid()
    before = time.time()
    stats = mon.get_stats()
    assert before <= stats.timestamp <= time.time()
    assert stats.cpu_cores == psutil.cpu_count()
    assert stats.ram_total_mb == int(psutil.virtual_memory().total / 1048576)
    assert 0 < stats.ram_used_mb < stats.ram_total_mb and 0 < stats.ram_percent < 100
    assert stats.process_ram_mb == pytest.approx(psutil.Process().memory_info().rss / 1048576, rel=0.2)
    assert gpu_fields(stats) == NO_GPU


class Figures:
    def __init__(self, **values):
        self.__dict__.update(values)


class StandInPsutil:
    """psutil's figures fixed, to check what is read from them and how."""

    def __init__(self, cores=None, fail_on=None):
        self.cores, self.fail_on = cores, fail_on

    def cpu_percent(self, interval):
        assert interval == 0
        if self.fail_on == "cpu":
            raise RuntimeError("cpu counters unavailable")
        return 12.5

    def cpu_count(self):
        return self.cores

    def virtual_memory(self):
        return Figures(total=3 * 1048576 - 1, used=1048576 + 5, percent=33.3)


class BrokenProcess:
    def memory_info(self):
        raise psutil.NoSuchProcess(1)


def test_psutil_figures_are_converted_and_process_errors_ignored(bin_dir):
    mon = SystemMonitor()
    mon._psutil, mon._process = StandInPsutil(cores=None), BrokenProcess()
    stats = mon.get_stats()
    assert (stats.cpu_percent, stats.cpu_cores, stats.ram_total_mb, stats.ram_used_mb, stats.ram_percent,
            stats.process_ram_mb) == (12.5, 0, 2, 1, 33.3, 0.0)


def test_psutil_cpu_errors_reach_the_caller(bin_dir, monkeypatch):
    mon = SystemMonitor()
    mon._psutil = StandInPsutil(fail_on="cpu")
    with pytest.raises(RuntimeError, match="cpu counters unavailable"):
        mon.get_stats()

    def no_process():
        raise PermissionError("no access")

    monkeypatch.setattr(psutil, "Process", no_process)
    with pytest.raises(PermissionError):
        SystemMonitor()


@pytest.mark.skipif(platform.system() != "Linux", reason="reads /proc/meminfo")
def test_fallback_without_psutil(bin_dir, monkeypatch):
    monkeypatch.setitem(sys.modules, "psutil", None)  # the import fails
    mon = SystemMonitor()
    assert mon._psutil is None and mon._process is None
    stats = mon.get_stats()
    figures = {line.split()[0]: int(line.split()[1]) for line in open("/proc/meminfo")}
    assert stats.cpu_cores == os.cpu_count()
    assert stats.ram_total_mb == figures["MemTotal:"] // 1024
    assert stats.ram_used_mb == pytest.approx(stats.ram_total_mb - figures["MemAvailable:"] // 1024, abs=256)
    assert stats.ram_percent == 100 * stats.ram_used_mb / stats.ram_total_mb
    assert (stats.cpu_percent, stats.process_ram_mb) == (0.0, 0.0)

    for other in ("Darwin", None):  # RAM is read on Linux only
        monkeypatch.setattr(platform, "system", lambda: other)
        stats = mon.get_stats()
        assert (stats.cpu_cores, stats.ram_total_mb, stats.ram_used_mb, stats.ram_percent) == (os.cpu_count(), 0, 0, 0.0)


GPU_OUTPUTS = {
    "one GPU, power not available": (
        "GPU A, 35, 24564, 1200, 45, [N/A]", 0, ("GPU A", 35.0, 24564, 1200, 1200 / 24564 * 100, 45.0, 0.0)),
    "load and memory not available": ("GPU A, [N/A], [N/A], 1200, 45, 100", 0, ("GPU A", 0.0, *NO_GPU[2:])),
    # The first GPU's figures, power draw included; the second GPU's line is not mixed in.
    "two GPUs": (
        "NVIDIA A100, 97, 81920.0, 40960.5, 70, 312.45\nRTX A6000, 3, 49140, 12, 40, 21.5", 0,
        ("NVIDIA A100", 97.0, 81920, 40960, 50.0, 70.0, 312.45)),
    "no memory at all": ("Tiny, 0, 0, 0, 20, 5", 0, ("Tiny", 0.0, 0, 0, 0.0, 20.0, 5.0)),
    "surrounding white space": ("\n\n  GPU A ,1,2,1,3,4  \n\n", 0, ("GPU A", 1.0, 2, 1, 50.0, 3.0, 4.0)),
    "temperature unparsable": ("GPU A, 1, 100, 25, hot, 4", 0, ("GPU A", 1.0, 100, 25, 25.0, 0.0, 0.0)),
    "too few fields": ("GPU A, 35, 24564, 1200, 45", 0, NO_GPU),
    "non-zero exit": ("GPU A, 35, 24564, 1200, 45, 100", 9, NO_GPU),
    "no output": ("", 0, NO_GPU),
}


@pytest.mark.parametrize("output, status, expected", GPU_OUTPUTS.values(), ids=GPU_OUTPUTS.keys())
def test_gpu_figures(bin_dir, output, status, expected):
    log = write_gpu_tool(bin_dir, output, status)
    assert gpu_fields(SystemMonitor().get_stats()) == pytest.approx(expected)
    assert log.read_text() == QUERY_ARGS + "\n"


def test_gpu_tool_missing_or_hanging(bin_dir):
    assert gpu_fields(SystemMonitor().get_stats()) == NO_GPU
    write_gpu_tool(bin_dir, "GPU A, 1, 2, 1, 3, 4", delay=30)
    start = time.monotonic()
    assert gpu_fields(SystemMonitor().get_stats()) == NO_GPU
    assert time.monotonic() - start < 10  # the 3-second limit, with room for a busy machine


def test_read_gpu_stats_fills_in_place_and_swallows_errors(bin_dir):
    write_gpu_tool(bin_dir, "GPU A, 1, 2, 1, 3, 4")
    mon = SystemMonitor()
    stats = SystemStats(cpu_cores=3)
    assert mon._read_gpu_stats(stats) is None
    assert stats.gpu_name == "GPU A" and stats.cpu_cores == 3
    mon._read_gpu_stats(object())  # nothing can be set on it: ignored


def test_get_stats_calls_the_instance_gpu_reader(bin_dir):
    class Quiet(SystemMonitor):
        def _read_gpu_stats(self, stats):
            stats.gpu_name = "from the subclass"

    assert Quiet().get_stats().gpu_name == "from the subclass"


def run_cli(*args, path):
    env = {**os.environ, "PATH": f"{path}{os.pathsep}{os.environ['PATH']}"}
    return subprocess.run([sys.executable, "-m", "velmora", "monitor", *args], capture_output=True, text=True,
                          env=env, timeout=60)


def test_monitor_command_once(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_gpu_tool(bin_dir, "GPU Zed\x1b[2J\x1b]0;x\x07, 35, 24564, 1200, 45, 250.5")
    result = run_cli("--once", path=bin_dir)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "\x1b" not in out and "\x07" not in out  # not a terminal: plain snapshots; the tool's text escaped
    for expected in ("CPU:", "RAM:", "Process:", "GPU Zed\\x1b[2J\\x1b]0;x\\x07\n", "1,200 / 24,564 MB", "250.5 W"):
        assert expected in out
    assert out.count("Velmora monitor") == 1


@pytest.mark.parametrize("interval", ["0", "-1", "soon", "nan", "inf", "1e300"])
def test_monitor_command_refuses_bad_intervals(tmp_path, interval):
    result = run_cli("--interval", interval, "--once", path=tmp_path)
    assert result.returncode == 2 and "--interval" in result.stderr


def test_monitor_watches_another_process_and_every_gpu(tmp_path):
    import json

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_gpu_tool(bin_dir, "GPU Zed, 35, 24564, 1200, 45, 250.5\nGPU Two, [N/A], 8192, 0, 30, [N/A]")
    watched = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        text = run_cli("--pid", str(watched.pid), "--once", path=bin_dir)
        assert text.returncode == 0, text.stderr
        assert f"  Process:  {watched.pid} " in text.stdout
        assert "  GPU 0:    GPU Zed\n" in text.stdout and "  GPU 1:    GPU Two\n" in text.stdout
        env = {**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"}
        lines = subprocess.Popen([sys.executable, "-m", "velmora", "monitor", "--pid", str(watched.pid), "--json",
                                  "--interval", "0.1"], stdout=subprocess.PIPE, text=True, env=env)
        time.sleep(2)
        lines.send_signal(signal.SIGINT)
        out = lines.communicate(timeout=30)[0]
        assert lines.returncode == 130
    finally:
        watched.kill()
        watched.wait()
    documents = [json.loads(line) for line in out.splitlines()]
    assert len(documents) >= 2
    first = documents[0]
    assert first["process"]["pid"] == watched.pid and first["process"]["rss_mb"] > 0
    assert [gpu["name"] for gpu in first["gpus"]] == ["GPU Zed", "GPU Two"]
    assert first["gpus"][1] == {"index": 1, "name": "GPU Two", "util_percent": 0.0, "vram_total_mb": 8192,
                                "vram_used_mb": 0, "temp_c": 30.0, "power_w": 0.0}
    assert first["stats"]["gpu_name"] == "GPU Zed"  # the API's snapshot record is unchanged


def test_monitor_of_a_process_that_is_not_there_is_one_line(tmp_path):
    done = run_cli("--pid", str(2**22 + 12345), "--once", path=tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("velmora monitor: error: cannot watch process ") and done.stderr.count("\n") == 1
