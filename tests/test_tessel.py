"""KV cache element types: type ids, compression ratios, support check and the recommendation."""

import dataclasses
import math
import sys

import pytest

from velmora.cache import tessel
from velmora.cache.tessel import TesselConfig, get_kv_type_id, recommend_kv_config


def test_tables_have_the_published_rows_in_order():
    assert list(tessel.TURBO_TYPE_IDS.items()) == [("turbo4_0", 41), ("turbo3_0", 42), ("turbo2_0", 43)]
    assert list(tessel.COMPRESSION_RATIOS.items()) == [
        ("f16", 1.0), ("f32", 0.5), ("q8_0", 1.9), ("q4_0", 3.6),
        ("turbo4_0", 3.6), ("turbo3_0", 4.6), ("turbo2_0", 6.4),
    ]
    assert type(tessel.TURBO_TYPE_IDS) is dict and type(tessel.COMPRESSION_RATIOS) is dict


@pytest.mark.parametrize(
    "name, expected",
    [("f16", 1), ("f32", 0), ("q8_0", 8), ("q4_0", 2), ("q4_1", 3), ("q5_0", 6), ("q5_1", 7),
     ("turbo4_0", 41), ("turbo3_0", 42), ("turbo2_0", 43),
     ("", 1), ("bf16", 1), ("F16", 1), ("Q8_0", 1), ("turbo3_0 ", 1), ("f16\x00", 1),
     ("f16\ud800", 1)],  # a lone surrogate has no UTF-8 form, yet is just an unknown name
)
def test_type_ids(name, expected):
    result = get_kv_type_id(name)
    assert result == expected and type(result) is int
    assert get_kv_type_id(type_name=name) == expected


@pytest.fixture
def turbo_ids(monkeypatch):
    """The module's mutable id table, restored after the test."""
    table = dict(tessel.TURBO_TYPE_IDS)
    monkeypatch.setattr(tessel, "TURBO_TYPE_IDS", table)
    return table


@pytest.mark.parametrize(
    "value, expected",
    [(44, 44), (44.9, 44), (True, 1), (-3.5, -3)],
)
def test_turbo_table_is_read_at_call_time(turbo_ids, value, expected):
    turbo_ids["turbo1_0"] = value
    result = get_kv_type_id("turbo1_0")
    assert result == expected and type(result) is int
    # The standard table is private and wins over the mutable one.
    turbo_ids["f16"] = 99
    assert get_kv_type_id("f16") == 1


def test_a_replaced_turbo_table_is_honoured(monkeypatch):
    monkeypatch.setattr(tessel, "TURBO_TYPE_IDS", {"turbo9_0": 9, "turbo\ud800": 8})
    assert get_kv_type_id("turbo9_0") == 9
    assert get_kv_type_id("turbo\ud800") == 8
    assert get_kv_type_id("turbo4_0") == 1


@pytest.mark.parametrize("value, type_name", [("41", "str"), (None, "NoneType"), ([41], "list")])
def test_a_non_number_in_the_turbo_table_is_a_type_error(turbo_ids, value, type_name):
    turbo_ids["turbo4_0"] = value
    with pytest.raises(TypeError, match=rf"^Expected int, got {type_name}$"):
        get_kv_type_id("turbo4_0")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "get_kv_type_id() takes exactly 1 positional argument (0 given)"),
        (("f16", "f32"), {}, "get_kv_type_id() takes exactly 1 positional argument (2 given)"),
        ((b"f16",), {}, "Argument 'type_name' has incorrect type (expected str, got bytes)"),
        ((None,), {}, "Argument 'type_name' has incorrect type (expected str, got NoneType)"),
        ((), {"name": "f16"}, "get_kv_type_id() takes exactly 1 positional argument (0 given)"),
    ],
)
def test_type_id_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        get_kv_type_id(*args, **kwargs)
    assert str(err.value) == message


def test_config_record():
    config = TesselConfig()
    assert dataclasses.is_dataclass(config)
    assert [f.name for f in dataclasses.fields(TesselConfig)] == ["k_type", "v_type", "fallback", "enabled"]
    assert repr(config) == "TesselConfig(k_type='turbo4_0', v_type='turbo4_0', fallback='f16', enabled=True)"
    assert TesselConfig("q8_0", "q4_0", "f32", False) == TesselConfig(
        k_type="q8_0", v_type="q4_0", fallback="f32", enabled=False)
    assert TesselConfig.__doc__ == "Tessel KV cache configuration."
    assert TesselConfig.__module__ == "velmora.cache.tessel"


@pytest.mark.parametrize(
    "params_b, vram_mb, context, chosen",
    [
        (7, 8192, 4096, "f16"),            # 56 MB against 4692 MB free
        (8, 8192, 262144, "turbo4_0"),     # 4096 against 4192
        (70, 24576, 131072, "turbo3_0"),   # 30 % floor 7372.8; 17920 / 3.6 fits
        (70, 8192, 131072, "turbo2_0"),    # floor 2457.6
        (7, 0, 0, "turbo2_0"),             # 0 against 0: no strict test holds
        (0, 0, 0, "turbo2_0"),
        (1, 1000, 1024, "f16"),            # 2 against 500
        (math.nan, 8192, 4096, "turbo2_0"),
        (math.inf, 8192, 4096, "turbo2_0"),
        (-1, 8192, 4096, "f16"),           # no validation: negative sizes just compare
    ],
)
def test_recommendation(params_b, vram_mb, context, chosen):
    config = recommend_kv_config(params_b, vram_mb, context)
    assert (config.k_type, config.v_type) == (chosen, chosen)
    assert config.enabled is (chosen != "f16")
    assert config.fallback == "f16"
    assert type(config) is TesselConfig


@pytest.mark.parametrize(
    "vram_mb, chosen",
    [
        (4596, "turbo4_0"),  # room 4096: the cache (2048) is exactly half of it, not less
        (2548, "turbo3_0"),  # room 2048: the cache exactly fills it, not less
    ],
)
def test_equality_falls_through_to_the_next_type(vram_mb, chosen):
    # 1B parameters and a 1,048,576-token context: an f16 cache of 2048 MB, weights of 500 MB.
    assert recommend_kv_config(1, vram_mb, 1024 * 1024).k_type == chosen


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((7.0, 8192.9, 4096.7), {}, "f16"),
        ((True, 8192, 4096), {}, "f16"),
        ((), {"model_params_b": 70, "available_vram_mb": 8192, "target_context": 131072}, "turbo2_0"),
        ((70,), {"target_context": 131072, "available_vram_mb": 24576}, "turbo3_0"),
        # Integers beyond 64 bits are as good as any other: the host mixes them with floats.
        ((1, 2**70, 4096), {}, "f16"),
        ((1, 8192, 2**70), {}, "turbo2_0"),
        ((1, 1e30, 4096.5), {}, "f16"),
    ],
)
def test_recommendation_argument_forms(args, kwargs, expected):
    assert recommend_kv_config(*args, **kwargs).k_type == expected


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("7", 8192, 4096), {}, TypeError,
         "Argument 'model_params_b' has incorrect type (expected float, got str)"),
        ((7, "8192", 4096), {}, TypeError,
         "Argument 'available_vram_mb' has incorrect type (expected int, got str)"),
        ((7, 8192, None), {}, TypeError,
         "Argument 'target_context' has incorrect type (expected int, got NoneType)"),
        ((7, 8192), {}, TypeError, "recommend_kv_config() takes exactly 3 positional arguments (2 given)"),
        ((7, 8192, 1, 2), {}, TypeError, "recommend_kv_config() takes exactly 3 positional arguments (4 given)"),
        ((7, 8192, 4096), {"context": 1}, TypeError,
         "recommend_kv_config() got an unexpected keyword argument 'context'"),
        ((7, 8192, 4096), {"model_params_b": 1}, TypeError,
         "recommend_kv_config() got multiple values for keyword argument 'model_params_b'"),
        ((7, math.nan, 4096), {}, ValueError, "cannot convert float NaN to integer"),
        ((7, 8192, 10**400), {}, OverflowError, "int too large to convert to float"),
    ],
)
def test_recommendation_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as err:
        recommend_kv_config(*args, **kwargs)
    assert str(err.value) == message


@pytest.fixture
def fake_llama_cpp(tmp_path, monkeypatch):
    """Makes `llama_cpp` a module with the given source, imported fresh from disk."""

    def install(source):
        (tmp_path / "llama_cpp.py").write_text(source)
        monkeypatch.syspath_prepend(str(tmp_path))
        # Recorded first, so whatever the import leaves in sys.modules is undone afterwards.
        monkeypatch.setitem(sys.modules, "llama_cpp", None)
        monkeypatch.delitem(sys.modules, "llama_cpp")

    return install


def test_support_with_the_installed_binding():
    pytest.importorskip("llama_cpp")
    assert tessel.check_tessel_support() is True



@pytest.mark.parametrize(
    "source, supported",
    [
        ("class Llama:\n    pass\n", True),
        ("raise ImportError('libllama.so: cannot open shared object file')\n", False),
        ("import velmora_no_such_module\n", False),
        ("Model = None\n", False),  # the class is missing
    ],
)
def test_support_follows_the_import(fake_llama_cpp, source, supported):
    fake_llama_cpp(source)
    assert tessel.check_tessel_support() is supported


def test_support_is_false_when_the_binding_is_blocked(monkeypatch):
    monkeypatch.setitem(sys.modules, "llama_cpp", None)
    assert tessel.check_tessel_support() is False


def test_other_import_failures_reach_the_caller(fake_llama_cpp):
    fake_llama_cpp("raise RuntimeError('CUDA driver too old')\n")
    with pytest.raises(RuntimeError, match="CUDA driver too old"):
        tessel.check_tessel_support()


def test_support_takes_no_arguments():
    with pytest.raises(TypeError) as err:
        tessel.check_tessel_support(1)
    assert str(err.value) == "check_tessel_support() takes exactly 0 positional arguments (1 given)"


def test_the_fake_bindings_do_not_outlive_their_tests():
    # Runs after the tests above in this file: the real binding (or its absence) is back.
    module = sys.modules.get("llama_cpp")
    assert module is None or "site-packages" in module.__file__
