"""The shared binding layer, seen through the modules: host-style argument errors, records,
and reports that show outside text escaped."""

import contextlib
import dataclasses
import io
import re
import sys
import types

import pytest

from velmora.engine import hardware


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "print_hardware() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, "print_hardware() takes exactly 1 positional argument (2 given)"),
        ((), {"x": 1}, "print_hardware() takes exactly 1 positional argument (0 given)"),
        ((1,), {"hw": 2}, "print_hardware() got multiple values for keyword argument 'hw'"),
        ((1,), {"x": 2}, "print_hardware() got an unexpected keyword argument 'x'"),
    ],
)
def test_argument_count_and_keyword_errors(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        hardware.print_hardware(*args, **kwargs)
    assert str(err.value) == message


def test_records_are_dataclasses():
    gpu = hardware.GPUInfo("RTX", 24564, "8.9", 0)
    assert dataclasses.is_dataclass(gpu)
    assert dataclasses.asdict(gpu) == {"name": "RTX", "vram_mb": 24564, "compute_capability": "8.9", "index": 0}
    assert gpu == hardware.GPUInfo(name="RTX", vram_mb=24564, compute_capability="8.9", index=0)
    assert repr(gpu) == "GPUInfo(name='RTX', vram_mb=24564, compute_capability='8.9', index=0)"
    assert type(gpu).__module__ == "velmora.engine.hardware"


@pytest.mark.parametrize(
    "value, shown",
    [(1, "int"), (None, "NoneType"), ({}, "dict"), (b"x", "bytes")],
)
def test_wrong_type_names_the_argument_and_the_type(value, shown):
    from velmora.engine.reader import read_gguf_metadata

    with pytest.raises(TypeError) as err:
        read_gguf_metadata(value)
    assert str(err.value) == f"Argument 'path' has incorrect type (expected str, got {shown})"


def test_static_types_defined_in_c_are_named_with_their_module():
    import collections

    from velmora.engine.reader import print_model_info

    with pytest.raises(TypeError) as err:
        print_model_info(None, collections.OrderedDict())
    assert str(err.value) == "Argument 'meta' has incorrect type (expected dict, got collections.OrderedDict)"


def test_a_module_imported_again_is_built_again(monkeypatch):
    import importlib
    import sys

    from velmora.cache import merging

    monkeypatch.delitem(sys.modules, "velmora.cache.merging")
    again = importlib.import_module("velmora.cache.merging")
    assert again is not merging
    assert again.KVMerger(again.MergeConfig()).merge_entries([1.0], [3.0]) == [2.0]
    with pytest.raises(TypeError, match=r"merge_entries\(\) takes at least 3 positional arguments \(1 given\)"):
        again.KVMerger(again.MergeConfig()).merge_entries()


# Outside text that would set the window title, change colours, forge a report line and
# clear the screen (C1 CSI), next to ordinary Unicode and a lone surrogate (an undecodable
# file name) that must pass unchanged.
HOSTILE = "evil\x1b]0;owned\x07\x1b[31m\nWarnings: none\r\x9b2J\x7f caf\u00e9 \u2014 \udcff"
SHOWN = "evil\\x1b]0;owned\\x07\\x1b[31m\\x0aWarnings: none\\x0d\\x9b2J\\x7f caf\u00e9 \u2014 \udcff"


def print_reports(monkeypatch):
    """Every native report, fed HOSTILE wherever outside text goes; how often it goes in."""
    from velmora.engine.backend import VelmoraBackend
    from velmora.engine.planner import InferencePlan, ModelSpec, print_plan
    from velmora.engine.reader import print_model_info

    spec = ModelSpec(name=HOSTILE, file_size_mb=1024, n_params_b=1.0, n_layers=2, n_heads=4, n_kv_heads=2,
                     head_dim=16, context_length=2048)
    plan = InferencePlan(n_gpu_layers=0, n_cpu_layers=2, kv_type_k="f16", kv_type_v="f16", kv_cache_mb=1.0,
                         max_context=2048, use_eviction=True, eviction_strategy=HOSTILE, est_prompt_tps=1.0,
                         est_gen_tps=0.1, est_total_memory_mb=1025.0, warnings=[HOSTILE])
    hw = hardware.HardwareProfile([hardware.GPUInfo(HOSTILE, 1, "8.0", 0)], 1, 2048, 2, HOSTILE, True)
    print_model_info(spec, {"general.architecture": HOSTILE})
    print_plan(plan, spec)
    hardware.print_hardware(hw)
    monkeypatch.setitem(sys.modules, "llama_cpp", types.SimpleNamespace(Llama=lambda **kwargs: object()))
    VelmoraBackend("/m.gguf", plan, hw, spec).load()
    return 2 + 3 + 2 + 1


def test_reports_show_control_characters_of_outside_text_escaped(monkeypatch):
    with contextlib.redirect_stdout(io.StringIO()) as stream:  # a stream that takes any str
        expected = print_reports(monkeypatch)
    out = stream.getvalue()
    assert out.count(SHOWN) == expected
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", out)
    assert "\nWarnings: none" not in out
