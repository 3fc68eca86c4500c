"""Hardware detection against real processes: fake query tools first on PATH."""

import contextlib
import dataclasses
import io
import os
import platform
import signal
import threading
import time

import pytest

from velmora.engine import hardware
from velmora.engine.hardware import GPUInfo, HardwareProfile, detect_gpus, detect_hardware, detect_ram_mb, print_hardware

QUERY_ARGS = "--query-gpu=index,name,memory.total,compute_cap --format=csv,noheader,nounits"


def write_tool(bin_dir, name, output, status=0, version_status=0):
    """A shell script that logs its arguments, answers --version with `version_status`
    and anything else with `output` and `status`."""
    log = bin_dir / f"{name}.log"
    tool = bin_dir / name
    script = (
        "#!/bin/sh\n"
        f"printf '%s\\n' \"$*\" >> '{log}'\n"
        f"if [ \"$1\" = --version ]; then exit {version_status}; fi\n"
        f"printf '%s\\n' '{output}'\n"  # a builtin: nothing else is on PATH
        f"exit {status}\n")
    tool.write_bytes(script.encode("utf-8", "surrogateescape"))  # "\udcff" is a raw 0xff byte
    tool.chmod(0o755)
    return log


INVENTORIES = {
    "one GPU": (
        "0, NVIDIA GeForce RTX 4090, 24564, 8.9",
        [GPUInfo(name="NVIDIA GeForce RTX 4090", vram_mb=24564, compute_capability="8.9", index=0)]),
    "two GPUs, fractional memory, blank lines, a fifth field": (
        "\n0, NVIDIA A100-SXM4-80GB, 81920.0, 8.0\n\n1,  RTX A6000 , 49140.9, 8.6, extra\n\n",
        [GPUInfo("NVIDIA A100-SXM4-80GB", 81920, "8.0", 0), GPUInfo("RTX A6000", 49140, "8.6", 1)]),
    # Unreadable lines are skipped so the GPUs around them still count.
    "unreadable memory or index": (
        "0, Tesla T4, [N/A], 7.5\nGPU-1, L4, 23034, 8.9\n2, L40S, 46068, 8.9",
        [GPUInfo("L40S", 46068, "8.9", 2)]),
    "a name that is not UTF-8": ("0, Tesla\udcffT4, 15360, 7.5", [GPUInfo("Tesla\ufffdT4", 15360, "7.5", 0)]),
    "white space as the host strips it": (
        "0,\u00a0Tesla T4\u2003\x1c, 15360 , 7.5\u3000", [GPUInfo("Tesla T4", 15360, "7.5", 0)]),
    "too few fields": ("0, Tesla T4, 15360", []),
    "no output": ("", []),
}


@pytest.mark.parametrize("output, expected", INVENTORIES.values(), ids=INVENTORIES.keys())
def test_inventory_lines(bin_dir, output, expected):
    log = write_tool(bin_dir, "nvidia-smi", output)
    assert detect_gpus() == expected
    assert log.read_text().splitlines() == ["--version", QUERY_ARGS]


@pytest.mark.parametrize("status, version_status, found", [
    (0, 0, True),
    (3, 0, False),  # the query fails: no GPUs
    (0, 1, True),   # no probe succeeds: the bare name is still queried
])
def test_exit_statuses(bin_dir, status, version_status, found):
    write_tool(bin_dir, "nvidia-smi", "0, RTX 3060, 12288, 8.6", status, version_status)
    assert bool(detect_gpus()) is found


def test_no_tool_anywhere_means_cpu_only(bin_dir, capsys):
    assert detect_gpus() == []
    hw = detect_hardware()
    assert (hw.gpus, hw.total_vram_mb, hw.has_cuda) == ([], 0, False)
    print_hardware(hw)
    assert "  GPU:      None (CPU-only mode)\n" in capsys.readouterr().out


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_tools_get_default_signal_actions_back(bin_dir):
    # The host ignores SIGPIPE and SIGXFSZ; a tool must not inherit that, or a pipe
    # inside it would fail with write errors instead of ending quietly.
    tool = bin_dir / "nvidia-smi"
    tool.write_text('#!/bin/sh\n'
                    'while read key value; do [ "$key" = SigIgn: ] && ignored=$value; done < /proc/$$/status\n'
                    'echo "0, $ignored, 1, 8.0"\n')
    tool.chmod(0o755)
    [gpu] = detect_gpus()
    ignored = int(gpu.name, 16)
    assert not ignored & (1 << (signal.SIGPIPE - 1) | 1 << (signal.SIGXFSZ - 1))


def test_other_threads_run_while_the_tool_does(bin_dir):
    # The tool waits (up to 5 s) for a file that only another host thread can create.
    started, release = bin_dir / "started", bin_dir / "release"
    tool = bin_dir / "nvidia-smi"
    tool.write_text('#!/bin/sh\n'
                    '[ "$1" = --version ] && exit 0\n'
                    f': > {started}\n'
                    'i=0\n'
                    f'while [ ! -e {release} ] && [ $i -lt 50 ]; do /bin/sleep 0.1; i=$((i + 1)); done\n'
                    f'[ -e {release} ] && echo "0, released, 1, 8.0" || echo "0, held, 1, 8.0"\n')
    tool.chmod(0o755)

    def releaser():
        deadline = time.monotonic() + 10
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        release.touch()

    thread = threading.Thread(target=releaser)
    thread.start()
    [gpu] = detect_gpus()
    thread.join()
    assert gpu.name == "released"


def test_a_tool_that_cannot_be_started_is_an_error(bin_dir):
    (bin_dir / "nvidia-smi").write_text("#!/bin/sh\n")  # not executable
    with pytest.raises(PermissionError):
        detect_gpus()


def test_profile_of_a_two_gpu_machine(bin_dir):
    write_tool(bin_dir, "nvidia-smi", "0, A, 24564, 8.9\n1, B, 8192, 7.5")
    hw = detect_hardware()
    assert [g.name for g in hw.gpus] == ["A", "B"]
    assert (hw.total_vram_mb, hw.has_cuda) == (24564 + 8192, True)
    assert (hw.ram_mb, hw.cpu_cores, hw.os) == (detect_ram_mb(), os.cpu_count(), platform.system())


@pytest.mark.parametrize("count", [None, 0])
def test_unknown_core_count_means_four(monkeypatch, count):
    monkeypatch.setattr(hardware, "detect_gpus", lambda: [])  # looked up when called
    monkeypatch.setattr(os, "cpu_count", lambda: count)
    assert detect_hardware().cpu_cores == 4


def test_a_failing_core_count_propagates(monkeypatch):
    class Unanswerable:
        def __bool__(self):
            raise RuntimeError("no answer")

    monkeypatch.setattr(hardware, "detect_gpus", lambda: [])
    monkeypatch.setattr(os, "cpu_count", Unanswerable)
    with pytest.raises(RuntimeError, match="no answer"):
        detect_hardware()


def test_detect_hardware_uses_the_module_functions(monkeypatch):
    gpu = GPUInfo("Stand-in", 1000, "9.0", 0)
    monkeypatch.setattr(hardware, "detect_gpus", lambda: [gpu, gpu])
    monkeypatch.setattr(hardware, "detect_ram_mb", lambda: 1234)
    hw = detect_hardware()
    assert (hw.gpus, hw.total_vram_mb, hw.ram_mb, hw.has_cuda) == ([gpu, gpu], 2000, 1234, True)


# --- RAM ---------------------------------------------------------------------------------

def linux_mem_total_mb():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024


@pytest.mark.parametrize("system, sysctl_output, expected", [
    ("Linux", None, linux_mem_total_mb()),
    ("Darwin", "34359738368", 32768),
    ("Darwin", "  17179869185\n", 16384),
    ("Darwin", "unknown oid", 16384),
    ("Darwin", None, 16384),  # no sysctl at all
    ("Windows", None, 16384),  # no kernel32 here
    ("Plan9", None, 16384),
    ("", None, 16384),
    ("Linux\udcff", None, 16384),
    (None, None, 16384),  # a substituted platform query answering something else than text
])
def test_ram_by_operating_system(bin_dir, monkeypatch, system, sysctl_output, expected):
    if sysctl_output is not None:
        log = write_tool(bin_dir, "sysctl", sysctl_output)
    monkeypatch.setattr(platform, "system", lambda: system)
    ram = detect_ram_mb()
    assert type(ram) is int and ram == expected
    if sysctl_output is not None:
        assert log.read_text() == "-n hw.memsize\n"


@pytest.mark.parametrize("system", ["Linux", "", None, 7])
def test_os_field_is_what_the_platform_query_returns(monkeypatch, system):
    monkeypatch.setattr(hardware, "detect_gpus", lambda: [])
    monkeypatch.setattr(platform, "system", lambda: system)
    assert detect_hardware().os == system


def test_ram_query_failure_gives_the_default(monkeypatch):
    def broken():
        raise OSError("no platform")

    monkeypatch.setattr(platform, "system", broken)
    assert detect_ram_mb() == 16384


# --- records and report ------------------------------------------------------------------

def test_records_have_no_defaults():
    assert [f.name for f in dataclasses.fields(GPUInfo)] == ["name", "vram_mb", "compute_capability", "index"]
    assert [f.name for f in dataclasses.fields(HardwareProfile)] == [
        "gpus", "total_vram_mb", "ram_mb", "cpu_cores", "os", "has_cuda"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'has_cuda'"):
        HardwareProfile([], 0, 0, 0, "Linux")


def test_report_with_two_gpus(capsys):
    hw = HardwareProfile(gpus=[GPUInfo("NVIDIA GeForce RTX 4090", 24564, "8.9", 0), GPUInfo("Tesla T4", 15360, "7.5", 1)],
                         total_vram_mb=39924, ram_mb=16315, cpu_cores=16, os="Linux", has_cuda=True)
    assert print_hardware(hw=hw) is None
    assert capsys.readouterr().out == (
        "\n"
        "  Velmora Hardware Profile\n"
        "  ----------------------------------------\n"
        "  OS:       Linux\n"
        "  CPU:      16 cores\n"
        "  RAM:      15 GB\n"
        "  GPU 0:    NVIDIA GeForce RTX 4090 (24564 MB)\n"
        "  GPU 1:    Tesla T4 (15360 MB)\n"
        "\n")


def test_report_without_gpus(capsys):
    print_hardware(HardwareProfile([], 0, 8191, 4, "", False))
    assert capsys.readouterr().out == (
        "\n"
        "  Velmora Hardware Profile\n"
        "  ----------------------------------------\n"
        "  OS:       \n"
        "  CPU:      4 cores\n"
        "  RAM:      7 GB\n"
        "  GPU:      None (CPU-only mode)\n"
        "\n")


def test_report_passes_texts_to_the_stream_as_they_are():
    with contextlib.redirect_stdout(io.StringIO()) as stream:  # a stream that takes any str
        print_hardware(HardwareProfile([GPUInfo("G\udcff", 1, "8.0", 0)], 1, 2048, 2, "Lin\udcffux", True))
    out = stream.getvalue()
    assert "  OS:       Lin\udcffux\n" in out and "  GPU 0:    G\udcff (1 MB)\n" in out


def test_report_argument_count():
    with pytest.raises(TypeError, match=r"^print_hardware\(\) takes exactly 1 positional argument \(0 given\)$"):
        print_hardware()
