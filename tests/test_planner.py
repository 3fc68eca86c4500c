"""The planner records, plan_inference and the plan report."""

import contextlib
import dataclasses
import io
import subprocess
import sys
import types

import pytest
from expected_reports import EIGHT_B_EVICTION_PLAN

from velmora.engine import planner
from velmora.engine.hardware import HardwareProfile
from velmora.engine.planner import InferencePlan, ModelSpec, plan_inference, print_plan

EIGHT_B = dict(name="Llama-3-8B", file_size_mb=4692, n_params_b=8.0, n_layers=32, n_heads=32,
               n_kv_heads=8, head_dim=128, context_length=8192)

PLAN_FIELDS = ["n_gpu_layers", "n_cpu_layers", "kv_type_k", "kv_type_v", "kv_cache_mb", "max_context",
               "use_eviction", "eviction_strategy", "est_prompt_tps", "est_gen_tps", "est_total_memory_mb",
               "warnings"]


def model(**changes):
    return ModelSpec(**{**EIGHT_B, **changes})


def machine(ram_mb=16384, vram_mb=8192, cuda=True):
    return HardwareProfile(gpus=[], total_vram_mb=vram_mb, ram_mb=ram_mb, cpu_cores=8, os="Linux", has_cuda=cuda)


def a_plan(**changes):
    fields = dict(n_gpu_layers=32, n_cpu_layers=0, kv_type_k="f16", kv_type_v="f16", kv_cache_mb=512.0,
                  max_context=4096, use_eviction=False, eviction_strategy=None, est_prompt_tps=50.0,
                  est_gen_tps=5.0, est_total_memory_mb=5204.0, warnings=[])
    return InferencePlan(**{**fields, **changes})


# --- records ---------------------------------------------------------------------------

def test_records_are_dataclasses_in_declared_order():
    assert [f.name for f in dataclasses.fields(ModelSpec)] == list(EIGHT_B) + ["is_moe", "n_active_params_b"]
    assert [f.name for f in dataclasses.fields(InferencePlan)] == PLAN_FIELDS
    spec = ModelSpec(*EIGHT_B.values())
    assert spec.is_moe is False and spec.n_active_params_b is None
    assert spec == model()
    assert repr(spec).startswith("ModelSpec(name='Llama-3-8B', file_size_mb=4692, n_params_b=8.0, ")
    assert ModelSpec.__doc__ == "Model specifications extracted from GGUF metadata."
    assert InferencePlan.__doc__ == "Computed plan for running a model on given hardware."
    assert planner.HardwareProfile is HardwareProfile


@pytest.mark.parametrize("missing", PLAN_FIELDS)
def test_every_plan_field_is_required(missing):
    fields = dataclasses.asdict(a_plan())
    del fields[missing]
    with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{missing}'"):
        InferencePlan(**fields)


def test_plans_compare_field_wise():
    assert a_plan(warnings=["x"]) == a_plan(warnings=["x"])
    assert a_plan(warnings=["x"]) != a_plan(warnings=["y"])


# --- plan_inference --------------------------------------------------------------------

# (model changes, hardware, plan_inference arguments, expected plan fields)
WORKED = {
    "all layers on the GPU": (
        {}, machine(), {},
        dict(n_gpu_layers=32, n_cpu_layers=0, kv_type_k="f16", kv_cache_mb=512.0, max_context=4096,
             use_eviction=False, eviction_strategy=None, est_prompt_tps=50.0, est_gen_tps=5.0,
             est_total_memory_mb=5204.0, warnings=[])),
    "no CUDA": (
        {}, machine(cuda=False), {},
        dict(n_gpu_layers=0, n_cpu_layers=32, kv_type_k="f16", est_prompt_tps=20.0, est_gen_tps=2.0)),
    "large CPU-only model": (
        {"file_size_mb": 40000}, machine(ram_mb=65536, cuda=False), {},
        dict(n_gpu_layers=0, kv_type_k="f16", est_gen_tps=0.5, est_prompt_tps=5.0, est_total_memory_mb=40512.0)),
    "GPU budget holds ten layers": (
        {}, machine(), {"gpu_budget_mb": 2000},
        dict(n_gpu_layers=10, n_cpu_layers=22, est_gen_tps=5.0 * 10 / 32 + 0.5 * 22 / 32,
             est_prompt_tps=(5.0 * 10 / 32 + 0.5 * 22 / 32) * 10)),
    "budgets replace the machine's figures, which are not read": (
        {}, HardwareProfile([], None, None, 8, "Linux", True), {"gpu_budget_mb": 2000, "ram_budget_mb": 12288},
        dict(n_gpu_layers=10, n_cpu_layers=22, kv_type_k="f16")),
    "GPU budget 0 counts as not given": (
        {}, machine(), {"gpu_budget_mb": 0},
        dict(n_gpu_layers=32, est_gen_tps=5.0)),
    "budgets truncated like integers": (
        {}, machine(), {"target_context": 4096.9, "gpu_budget_mb": 2000.7, "ram_budget_mb": 5204.9},
        dict(n_gpu_layers=11, max_context=4096, kv_type_k="q8_0")),
    "long context turns on eviction": (
        {}, machine(ram_mb=32768), {"target_context": 131072},
        dict(n_gpu_layers=0, n_cpu_layers=32, kv_type_k="f16", kv_cache_mb=8192.0, max_context=131072,
             use_eviction=True, eviction_strategy="attention_sink", est_gen_tps=2.0, est_total_memory_mb=21076.0,
             warnings=["Token eviction enabled (KV cache would use 16384 MB)"])),
    "f16 too big, q8_0 fits": (
        {}, machine(), {"ram_budget_mb": 5000},
        dict(kv_type_k="q8_0", kv_type_v="q8_0", kv_cache_mb=512 / 1.9, est_total_memory_mb=4692 + 512 / 1.9,
             use_eviction=False, warnings=[])),
    "only q4_0 fits": (
        {}, machine(), {"ram_budget_mb": 4850},
        dict(kv_type_k="q4_0", kv_type_v="q4_0", kv_cache_mb=512 / 3.6, est_total_memory_mb=4692 + 512 / 3.6)),
    # q4_1 would fit too and add its own eviction warning; neither may leak into the q4_0 plan.
    "q4_0 with eviction": (
        {"file_size_mb": 100}, machine(), {"target_context": 131072, "ram_budget_mb": 5000},
        dict(kv_type_k="q4_0", use_eviction=True, kv_cache_mb=16384 / 3.6 / 2, est_total_memory_mb=100 + 16384 / 3.6,
             warnings=["Token eviction enabled (KV cache would use 4551 MB)"])),
    "nothing fits": (
        {}, machine(ram_mb=8192), {},
        dict(n_gpu_layers=0, n_cpu_layers=32, kv_type_k="q4_0", kv_type_v="q4_0", kv_cache_mb=512 / 3.6,
             max_context=2048, use_eviction=True, eviction_strategy="attention_sink", est_prompt_tps=1.0,
             est_gen_tps=0.3, est_total_memory_mb=4772.0,
             warnings=["Model barely fits. Expect slow inference.", "Context reduced to 2048."])),
    "nothing fits, short context kept": (
        {}, machine(ram_mb=8192), {"target_context": 1024},
        dict(max_context=1024, kv_cache_mb=128 / 3.6,
             warnings=["Model barely fits. Expect slow inference.", "Context reduced to 2048."])),
    "no weights, no GPU": (
        {"file_size_mb": 0}, machine(cuda=False), {},
        dict(n_gpu_layers=0, n_cpu_layers=32, est_gen_tps=2.0)),
}


@pytest.mark.parametrize("changes, hw, kwargs, expected", WORKED.values(), ids=WORKED.keys())
def test_worked_plans(changes, hw, kwargs, expected):
    plan = plan_inference(model(**changes), hw, **kwargs)
    approx = {k: pytest.approx(v) if isinstance(v, float) else v for k, v in expected.items()}
    assert {k: getattr(plan, k) for k in expected} == approx
    assert plan.n_gpu_layers + plan.n_cpu_layers == 32
    assert plan.kv_type_k == plan.kv_type_v


def test_numbers_keep_their_types_and_arguments_bind_by_position():
    plan = plan_inference(model(), machine(), 4096, None, None)
    assert plan == a_plan()
    for name in ("n_gpu_layers", "n_cpu_layers", "max_context"):
        assert type(getattr(plan, name)) is int
    for name in ("kv_cache_mb", "est_prompt_tps", "est_gen_tps", "est_total_memory_mb"):
        assert type(getattr(plan, name)) is float


@pytest.mark.parametrize("kv_mb, shown", [(2.5, "2"), (3.5, "4"), (4.5, "4"), (2.25, "2")])
def test_eviction_warning_rounds_half_to_even(kv_mb, shown):
    # One head of one dimension in one layer: 4 bytes a token.
    spec = model(file_size_mb=1, n_layers=1, n_kv_heads=1, head_dim=1)
    plan = plan_inference(spec, machine(cuda=False), target_context=int(kv_mb * 1048576 / 4), ram_budget_mb=6)
    assert plan.warnings == [f"Token eviction enabled (KV cache would use {shown} MB)"]
    assert plan.kv_cache_mb == kv_mb / 2


def test_every_plan_owns_its_warnings():
    first = plan_inference(model(), machine(ram_mb=8192))
    second = plan_inference(model(), machine(ram_mb=8192))
    first.warnings.append("changed")
    assert second.warnings == ["Model barely fits. Expect slow inference.", "Context reduced to 2048."]


# --- the feature module ------------------------------------------------------------------

@pytest.fixture
def features(monkeypatch):
    """A substitute feature module that records what it is asked."""
    module = types.ModuleType("velmora.engine.features")
    module.asked = []
    module.moe = True
    module.repo = "velmora/Mixtral-CREST"

    def is_moe_model(name):
        module.asked.append(("is_moe_model", name))
        return module.moe

    def recommend_crest_variant(name):
        module.asked.append(("recommend_crest_variant", name))
        return module.repo

    module.is_moe_model = is_moe_model
    module.recommend_crest_variant = recommend_crest_variant
    monkeypatch.setitem(sys.modules, "velmora.engine.features", module)
    return module


@pytest.mark.parametrize("moe, repo, hint", [
    (True, "velmora/Mixtral-CREST", "MoE model detected. CREST variant available: velmora pull velmora/Mixtral-CREST"),
    (1, 42, "MoE model detected. CREST variant available: velmora pull 42"),
    (True, "org/\udcffx", "MoE model detected. CREST variant available: velmora pull org/\udcffx"),
    (True, "", None),
    (True, None, None),
    ([], "velmora/Mixtral-CREST", None),
])
def test_moe_hint_comes_first(features, moe, repo, hint):
    features.moe, features.repo = moe, repo
    plan = plan_inference(model(name="Mixtral-8x7B"), machine(ram_mb=32768), target_context=131072)
    expected = ([hint] if hint else []) + ["Token eviction enabled (KV cache would use 16384 MB)"]
    assert plan.warnings == expected
    asked = [("is_moe_model", "Mixtral-8x7B")] + ([("recommend_crest_variant", "Mixtral-8x7B")] if moe else [])
    assert features.asked == asked


def test_moe_hint_not_in_fallback_and_asked_on_every_call(features):
    for _ in range(2):
        plan = plan_inference(model(), machine(ram_mb=8192))
        assert plan.warnings == ["Model barely fits. Expect slow inference.", "Context reduced to 2048."]
    assert len(features.asked) == 4


def test_feature_failures_propagate(features, monkeypatch):
    def broken(name):
        raise RuntimeError("feature lookup failed")

    features.is_moe_model = broken
    with pytest.raises(RuntimeError, match="feature lookup failed"):
        plan_inference(model(), machine())
    del features.is_moe_model
    with pytest.raises(ImportError, match="is_moe_model"):
        plan_inference(model(), machine())
    monkeypatch.setitem(sys.modules, "velmora.engine.features", None)
    with pytest.raises(ImportError):
        plan_inference(model(), machine())


# --- bad input ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    ({"target_context": "4096"}, "Argument 'target_context' has incorrect type (expected int, got str)"),
    ({"target_context": None}, "Argument 'target_context' has incorrect type (expected int, got NoneType)"),
    ({"gpu_budget_mb": "8000"}, "Argument 'gpu_budget_mb' has incorrect type (expected int, got str)"),
    ({"ram_budget_mb": [1]}, "Argument 'ram_budget_mb' has incorrect type (expected int, got list)"),
    ({"budget": 1}, "plan_inference() got an unexpected keyword argument 'budget'"),
])
def test_argument_errors(features, kwargs, message):
    with pytest.raises(TypeError) as error:
        plan_inference(model(), machine(), **kwargs)
    assert str(error.value) == message
    assert features.asked == []  # nothing done before the arguments are checked


@pytest.mark.parametrize("call, message", [
    (lambda: plan_inference(model()), "plan_inference() takes at least 2 positional arguments (1 given)"),
    (lambda: plan_inference(model(), machine(), 1, 2, 3, 4), "plan_inference() takes at most 5 positional arguments (6 given)"),
    (lambda: print_plan(a_plan()), "print_plan() takes exactly 2 positional arguments (1 given)"),
])
def test_argument_counts(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


@pytest.mark.parametrize("changes, hw, kwargs, message", [
    ({"n_layers": 0}, machine(), {}, r"without layers \(n_layers is 0\)"),
    ({"n_layers": -4}, machine(cuda=False), {}, r"without layers \(n_layers is -4\)"),
    ({"file_size_mb": 0}, machine(), {}, r"without weights across the GPU \(file_size_mb is 0\)"),
    ({"file_size_mb": -10}, machine(cuda=False), {}, "file_size_mb must not be negative, got -10"),
    ({"file_size_mb": float("nan")}, machine(), {}, "file_size_mb must not be negative, got nan"),
    ({}, machine(), {"target_context": 0}, "target_context must be positive, got 0"),
    ({}, machine(), {"target_context": -4096}, "target_context must be positive, got -4096"),
])
def test_unplannable_models_raise_value_error(changes, hw, kwargs, message):
    with pytest.raises(ValueError, match=message):
        plan_inference(model(**changes), hw, **kwargs)


@pytest.mark.parametrize("changes, message", [
    ({"n_kv_heads": -8}, "n_kv_heads must not be negative, got -8"),
    ({"head_dim": -128}, "head_dim must not be negative, got -128"),
    ({"n_layers": "32"}, "n_layers must be a number, got '32'"),
    ({"n_kv_heads": None}, "n_kv_heads must be a number, got None"),
    ({"head_dim": "\x1b[2J"}, "head_dim must be a number, got '\\x1b[2J'"),
    ({"n_layers": 2**64 - 1}, "n_layers is too large to plan with, got 18446744073709551615"),
    ({"n_kv_heads": float("inf")}, "n_kv_heads is too large to plan with, got inf"),
])
def test_model_fields_the_plan_cannot_use_raise_value_error(changes, message):
    with pytest.raises(ValueError) as err:
        plan_inference(model(**changes), machine())
    assert str(err.value) == message


def test_numbers_beyond_64_bits():
    with pytest.raises(ValueError, match=r"^target_context is too large to plan with, got 1180591620717411303424$"):
        plan_inference(model(), machine(), target_context=2**70)
    # Budgets plan as the largest ones: everything fits either way.
    for budget in ("gpu_budget_mb", "ram_budget_mb"):
        assert plan_inference(model(), machine(), **{budget: 2**70}) == plan_inference(model(), machine(),
                                                                                     **{budget: 2**63 - 1})
    assert plan_inference(model(), machine(), ram_budget_mb=-(2**70)).warnings[-1] == "Context reduced to 2048."


def test_records_passed_in_are_not_modified():
    spec, hw = model(), machine()
    before = (dataclasses.asdict(spec), dataclasses.asdict(hw))
    plan_inference(spec, hw, target_context=131072)
    assert (dataclasses.asdict(spec), dataclasses.asdict(hw)) == before


# --- print_plan --------------------------------------------------------------------------

def test_report_of_an_eviction_plan(capsys):
    spec = model()
    assert print_plan(plan_inference(spec, machine(ram_mb=32768), target_context=131072), spec) is None
    assert capsys.readouterr().out == EIGHT_B_EVICTION_PLAN


def test_report_of_a_plain_plan(capsys):
    print_plan(plan=a_plan(), model=model())
    assert capsys.readouterr().out == (
        "\n"
        "  Velmora Inference Plan \u2014 Llama-3-8B\n"
        "  --------------------------------------------------\n"
        "  Layers:     32 GPU + 0 CPU\n"
        "  KV Cache:   K=f16, V=f16 (512 MB)\n"
        "  Context:    4,096 tokens\n"
        "  Memory:     ~5.1 GB total\n"
        "  Est. Speed: ~5.0 tok/s generation\n"
        "\n")


@pytest.mark.parametrize("changes, line", [
    ({"use_eviction": True, "eviction_strategy": None}, "  Eviction:   None\n"),
    ({"kv_cache_mb": 2.5}, "(2 MB)\n"),
    ({"kv_cache_mb": 3.5}, "(4 MB)\n"),
    ({"max_context": 1234567}, "  Context:    1,234,567 tokens\n"),
    ({"est_total_memory_mb": 1075}, "  Memory:     ~1.0 GB total\n"),
    ({"warnings": ["a", "b"]}, "  Warnings:\n    - a\n    - b\n"),
])
def test_report_formats_values_as_the_host_does(capsys, changes, line):
    print_plan(a_plan(**changes), model())
    assert line in capsys.readouterr().out


def test_report_passes_texts_to_the_stream_as_they_are():
    with contextlib.redirect_stdout(io.StringIO()) as stream:  # a stream that takes any str
        print_plan(a_plan(warnings=["velmora pull org/\udcffx"]), model(name="m\udce9"))
    assert "\u2014 m\udce9\n" in stream.getvalue() and "    - velmora pull org/\udcffx\n" in stream.getvalue()


def test_report_of_a_malformed_plan_raises(capsys):
    with pytest.raises(AttributeError):
        print_plan(model(), model())
    assert capsys.readouterr().out == ""


# --- loading -----------------------------------------------------------------------------

@pytest.mark.parametrize("blocked, outcome", [
    ("", "loaded True False"),  # hardware comes with the planner; the feature module waits for a call
    ("velmora.engine.hardware", "ImportError"),
])
def test_loading_imports_hardware(blocked, outcome):
    script = (
        "import sys\n"
        f"if {blocked!r}: sys.modules[{blocked!r}] = None\n"
        "try:\n"
        "    import velmora.engine.planner\n"
        "except ImportError:\n"
        "    print('ImportError')\n"
        "else:\n"
        "    print('loaded', 'velmora.engine.hardware' in sys.modules, 'velmora.engine.features' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == outcome
