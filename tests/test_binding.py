"""The shared binding layer, seen through the hardware module: host-style argument errors."""

import dataclasses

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
