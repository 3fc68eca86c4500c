"""Token eviction: attention-sink ranges applied to a live context, and score-based ranking."""

import dataclasses
import math
import random
import re
from fractions import Fraction

import pytest

from velmora.cache.eviction import AttentionSinkEvictor, EvictionConfig, ScoredEvictor


class RecordingContext:
    """Stands in for llama_cpp's context object: records the cache calls it receives."""

    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on

    def _record(self, name, args):
        self.calls.append((name, *args))
        if name == self.fail_on:
            raise RuntimeError(f"{name} failed")

    def kv_cache_seq_rm(self, *args):
        self._record("rm", args)
        return True


class ContractContext(RecordingContext):
    """The cache operations under the names the eviction contract uses."""

    def kv_cache_seq_add(self, *args):
        self._record("add", args)


class CurrentBindingContext(RecordingContext):
    """The installed binding's names: the shift is kv_cache_seq_shift, there is no seq_add."""

    def kv_cache_seq_shift(self, *args):
        self._record("shift", args)


class FakeLlama:
    def __init__(self, n_tokens, ctx):
        self.n_tokens = n_tokens
        self._ctx = ctx


def test_config_record():
    assert [(f.name, f.default) for f in dataclasses.fields(EvictionConfig)] == [
        ("strategy", "attention_sink"), ("sink_tokens", 4), ("window_size", 512),
        ("max_cache_tokens", 2048), ("eviction_batch", 64),
    ]
    assert EvictionConfig("x", 1, 2, 3, 4) == EvictionConfig(
        strategy="x", sink_tokens=1, window_size=2, max_cache_tokens=3, eviction_batch=4)
    assert EvictionConfig.__doc__ == "Configuration for token eviction."


@pytest.mark.parametrize(
    "config, current, should, expected_range",
    [
        ({}, 2047, False, None),
        ({}, 2048, True, (4, 68)),
        ({}, 10**6, True, (4, 68)),
        ({}, 10**30, True, (4, 68)),                            # any size of integer
        ({"max_cache_tokens": 500}, 560, True, (4, 48)),       # the window ends the range early
        ({"max_cache_tokens": 500}, 516, True, None),          # window touches the sinks
        ({"max_cache_tokens": 10, "window_size": 20}, 15, True, None),
        ({"eviction_batch": 0}, 2048, True, (4, 4)),
        ({"sink_tokens": 0, "window_size": 0, "max_cache_tokens": 0}, 0, True, None),
        ({"sink_tokens": 0, "window_size": 0, "max_cache_tokens": 0}, 1, True, (0, 1)),
        ({"max_cache_tokens": 4.5, "window_size": 0.5, "eviction_batch": 2.0}, 5, True, (4, 4.5)),
    ],
)
def test_range_after_the_sinks(config, current, should, expected_range):
    evictor = AttentionSinkEvictor(EvictionConfig(**config))
    assert evictor.should_evict(current) is should
    assert evictor.compute_eviction_range(current) == expected_range
    assert evictor.evicted_count == (expected_range[1] - expected_range[0] if expected_range else 0)


def test_every_range_computation_counts():
    evictor = AttentionSinkEvictor(EvictionConfig())
    assert evictor.compute_eviction_range(2048.9) == (4, 68)  # counts are truncated
    assert evictor.compute_eviction_range(2048) == (4, 68)
    assert evictor.evicted_count == 128
    assert evictor.total_tokens == 0


def test_config_and_attributes_are_read_at_call_time():
    config = EvictionConfig()
    evictor = AttentionSinkEvictor(config)
    assert evictor.config is config
    assert vars(evictor) == {"config": config, "total_tokens": 0, "evicted_count": 0}
    config.max_cache_tokens = 100
    config.eviction_batch = 8
    config.window_size = 50
    evictor.evicted_count = 1000
    assert evictor.compute_eviction_range(100) == (4, 12)
    assert evictor.evicted_count == 1008
    evictor.config = EvictionConfig(sink_tokens=10)
    assert evictor.compute_eviction_range(4096) == (10, 74)


def test_an_overridden_should_evict_is_consulted():
    class Never(AttentionSinkEvictor):
        def should_evict(self, current_tokens):
            return False

    assert Never(EvictionConfig()).compute_eviction_range(10**6) is None


@pytest.mark.parametrize(
    "config, error",
    [
        ({"max_cache_tokens": "2048"}, TypeError),
        ({"window_size": None}, TypeError),
        ({"sink_tokens": [4]}, TypeError),
    ],
)
def test_unusable_config_values_raise(config, error):
    evictor = AttentionSinkEvictor(EvictionConfig(**config))
    with pytest.raises(error):
        evictor.compute_eviction_range(4096)


@pytest.mark.parametrize(
    "context_type, shift_name",
    [(ContractContext, "add"), (CurrentBindingContext, "shift")],
)
def test_apply_eviction_removes_and_closes_the_gap(context_type, shift_name):
    llm = FakeLlama(2048, context_type())
    evictor = AttentionSinkEvictor(EvictionConfig())
    evicted = evictor.apply_eviction(llm)
    assert evicted == 64 and type(evicted) is int
    assert llm._ctx.calls == [("rm", 0, 4, 68), (shift_name, 0, 68, 2048, -64)]
    assert (evictor.total_tokens, evictor.evicted_count) == (1984, 64)
    assert llm.n_tokens == 2048  # the binding's own count is the host's to update
    assert evictor.stats["total_evicted"] == 64


def test_apply_eviction_passes_the_sequence():
    llm = FakeLlama(560, ContractContext())
    evictor = AttentionSinkEvictor(EvictionConfig(max_cache_tokens=500))
    assert evictor.apply_eviction(llm, seq_id=3.7) == 44
    assert llm._ctx.calls == [("rm", 3, 4, 48), ("add", 3, 48, 560, -44)]
    assert evictor.total_tokens == 516
    # A sequence id beyond 64 bits is the context's to judge.
    llm = FakeLlama(560, ContractContext())
    assert evictor.apply_eviction(llm, 2**70) == 44
    assert llm._ctx.calls[0] == ("rm", 2**70, 4, 48)


def test_nothing_to_evict_makes_no_cache_calls():
    llm = FakeLlama(2047, ContractContext())
    evictor = AttentionSinkEvictor(EvictionConfig())
    assert evictor.apply_eviction(llm) == 0
    assert llm._ctx.calls == []
    assert (evictor.total_tokens, evictor.evicted_count) == (0, 0)


class NoContext:
    n_tokens = 4096


class BrokenTokens:
    @property
    def n_tokens(self):
        raise OSError("context freed")


@pytest.mark.parametrize(
    "llm, counted, calls",
    [
        (object(), 0, None),                                          # no n_tokens
        (BrokenTokens(), 0, None),
        (FakeLlama("4096", ContractContext()), 0, []),                 # not a number
        (NoContext(), 64, None),                                      # the count stays
        (FakeLlama(4096, RecordingContext()), 64, [("rm", 0, 4, 68)]),  # no way to shift: removal stays
        (FakeLlama(4096, ContractContext(fail_on="rm")), 64, [("rm", 0, 4, 68)]),
        (FakeLlama(4096, ContractContext(fail_on="add")), 64, [("rm", 0, 4, 68), ("add", 0, 68, 4096, -64)]),
    ],
)
def test_failures_on_the_context_give_zero_and_roll_nothing_back(llm, counted, calls):
    evictor = AttentionSinkEvictor(EvictionConfig())
    assert evictor.apply_eviction(llm) == 0
    assert evictor.evicted_count == counted
    assert evictor.total_tokens == 0
    if calls is not None:
        assert llm._ctx.calls == calls


@pytest.mark.parametrize(
    "config, counted",
    [
        ({"eviction_batch": -10}, -10),   # range (4, -6): llama.cpp would read -6 as "to the end"
        ({"sink_tokens": -3}, 64),        # range (-3, 61): -3 would mean "from the start"
    ],
)
def test_ranges_llama_cpp_would_misread_are_not_applied(config, counted):
    llm = FakeLlama(4096, ContractContext())
    evictor = AttentionSinkEvictor(EvictionConfig(**config))
    assert evictor.apply_eviction(llm) == 0
    assert llm._ctx.calls == []
    assert (evictor.evicted_count, evictor.total_tokens) == (counted, 0)


def test_an_empty_range_is_applied_as_it_stands():
    llm = FakeLlama(4096, ContractContext())
    evictor = AttentionSinkEvictor(EvictionConfig(eviction_batch=0))
    assert evictor.apply_eviction(llm) == 0
    assert llm._ctx.calls == [("rm", 0, 4, 4), ("add", 0, 4, 4096, 0)]
    assert evictor.total_tokens == 4096


@pytest.mark.parametrize("result", [(4, 68, 1), (4,), 5, "ab"])
def test_a_range_that_is_not_a_pair_gives_zero(result):
    class Odd(AttentionSinkEvictor):
        def compute_eviction_range(self, current_tokens):
            return result

    llm = FakeLlama(4096, ContractContext())
    assert Odd(EvictionConfig()).apply_eviction(llm) == 0
    assert llm._ctx.calls == []


def test_interrupts_are_not_swallowed():
    class Interrupted(ContractContext):
        def kv_cache_seq_rm(self, *args):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        AttentionSinkEvictor(EvictionConfig()).apply_eviction(FakeLlama(4096, Interrupted()))


def test_sink_stats():
    config = EvictionConfig(strategy="custom", sink_tokens=2, window_size=8, max_cache_tokens=99)
    evictor = AttentionSinkEvictor(config)
    evictor.evicted_count = 7
    stats = evictor.stats
    assert list(stats.items()) == [
        ("strategy", "custom"), ("total_evicted", 7), ("sink_tokens", 2), ("window_size", 8), ("max_cache", 99),
    ]
    stats["total_evicted"] = 0
    assert evictor.stats["total_evicted"] == 7
    with pytest.raises(AttributeError):
        evictor.stats = {}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: AttentionSinkEvictor(), "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: AttentionSinkEvictor(EvictionConfig()).should_evict(),
         "should_evict() takes exactly 2 positional arguments (1 given)"),
        (lambda: AttentionSinkEvictor(EvictionConfig()).should_evict("10"),
         "Argument 'current_tokens' has incorrect type (expected int, got str)"),
        (lambda: AttentionSinkEvictor(EvictionConfig()).compute_eviction_range(None),
         "Argument 'current_tokens' has incorrect type (expected int, got NoneType)"),
        (lambda: AttentionSinkEvictor(EvictionConfig()).apply_eviction(),
         "apply_eviction() takes at least 2 positional arguments (1 given)"),
        (lambda: AttentionSinkEvictor(EvictionConfig()).apply_eviction(None, 0, 1),
         "apply_eviction() takes at most 3 positional arguments (4 given)"),
        (lambda: AttentionSinkEvictor(EvictionConfig()).apply_eviction(None, seq_id="0"),
         "Argument 'seq_id' has incorrect type (expected int, got str)"),
        (lambda: ScoredEvictor(EvictionConfig()).update_scores((1.0,)),
         "Argument 'attention_weights' has incorrect type (expected list, got tuple)"),
        (lambda: ScoredEvictor(EvictionConfig()).find_lowest_scored("3"),
         "Argument 'n_evict' has incorrect type (expected int, got str)"),
        (lambda: ScoredEvictor(EvictionConfig()).find_lowest_scored(),
         "find_lowest_scored() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_score_accumulation():
    evictor = ScoredEvictor(EvictionConfig())
    assert vars(evictor) == {"config": evictor.config, "scores": [], "evicted_count": 0}
    evictor.update_scores([1, 2])
    evictor.update_scores([1, 1, 1])
    assert evictor.scores == [2, 3, 1]
    evictor.update_scores([0.5])
    evictor.update_scores([])
    assert evictor.scores == [2.5, 3, 1]
    assert list(evictor.stats.items()) == [("strategy", "scored"), ("total_evicted", 0), ("tracked_positions", 3)]


def test_bad_weights_leave_the_scores_untouched():
    evictor = ScoredEvictor(EvictionConfig())
    evictor.update_scores([1.0, 2.0])
    for weights, message in [
        ([1.0, "2"], "attention_weights[1] must be a number, not str"),
        ([None], "attention_weights[0] must be a number, not NoneType"),
        ([1.0, 2.0, 3j], "must be real number, not complex"),
    ]:
        with pytest.raises(TypeError, match=re.escape(message)):
            evictor.update_scores(weights)
    assert evictor.scores == [1.0, 2.0]


def test_weights_keep_the_hosts_arithmetic():
    evictor = ScoredEvictor(EvictionConfig())
    weights = [True, 2, 0.25, math.inf]
    evictor.update_scores(weights)
    assert evictor.scores == weights and evictor.scores is not weights
    evictor.update_scores([True, 1, 0.25, -math.inf])
    assert evictor.scores[:3] == [2, 3, 0.5] and math.isnan(evictor.scores[3])
    assert [type(s) for s in evictor.scores[:3]] == [int, int, float]


@pytest.fixture
def ten_scores():
    """10 scores, sinks 2, window 3: positions 2 to 6 are candidates."""
    evictor = ScoredEvictor(EvictionConfig(sink_tokens=2, window_size=3))
    evictor.scores = [0.0, 0.0, 5.0, 1.0, 3.0, 1.0, 2.0, 0.0, 0.0, 0.0]
    return evictor


@pytest.mark.parametrize(
    "n_evict, positions",
    [
        (0, []),
        (1, [3]),
        (3, [3, 5, 6]),                 # equal scores in position order
        (5, [3, 5, 6, 4, 2]),
        (10**30, [3, 5, 6, 4, 2]),      # more than there are: all
        (-1, [3, 5, 6, 4]),             # all but the last one
        (-5, []),
        (-10**30, []),
        (2.9, [3, 5]),                  # truncated
        (True, [3]),
    ],
)
def test_lowest_scored_positions(ten_scores, n_evict, positions):
    before = list(ten_scores.scores)
    assert ten_scores.find_lowest_scored(n_evict) == positions
    assert ten_scores.scores == before


@pytest.mark.parametrize(
    "config, positions",
    [
        ({"sink_tokens": 0, "window_size": 0}, [0, 1, 7, 8, 9, 3, 5, 6, 4, 2]),
        ({"sink_tokens": 8, "window_size": 0}, [8, 9]),
        ({"sink_tokens": 6, "window_size": 6}, []),           # sinks and window overlap
        ({"sink_tokens": -5, "window_size": -5}, [0, 1, 7, 8, 9, 3, 5, 6, 4, 2]),
        ({"sink_tokens": 1.5, "window_size": 2.5}, [7, 3, 5, 6, 4, 2]),  # 2 <= i < 7.5
        ({"sink_tokens": math.nan}, []),
    ],
)
def test_candidates_lie_between_sinks_and_window(ten_scores, config, positions):
    ten_scores.config = EvictionConfig(**config)
    assert ten_scores.find_lowest_scored(100) == positions


def test_mixed_numbers_and_specials_rank_like_the_host():
    evictor = ScoredEvictor(EvictionConfig(sink_tokens=0, window_size=0))
    evictor.scores = [1, True, 1.0, -0.0, 0, math.inf, -math.inf, 2**60, 0.5]
    expected = [i for _, i in sorted((s, i) for i, s in enumerate(evictor.scores))]
    assert evictor.find_lowest_scored(100) == expected == [6, 3, 4, 8, 0, 1, 2, 7, 5]


@pytest.mark.parametrize(
    "scores",
    [
        [2**53 + 1, 2**53, float(2**53), 10**20 + 1, 10**20, 1e20, -(2**63) - 1, -(2**63)],
        [Fraction(1, 3), 1 / 3, Fraction(1, 3) + Fraction(1, 10**30), 0.5, Fraction(-1, 3), 0.0],
    ],
)
def test_numbers_equal_as_doubles_rank_like_the_host(scores):
    evictor = ScoredEvictor(EvictionConfig(sink_tokens=0, window_size=0))
    evictor.scores = scores
    ranked = [i for _, i in sorted((s, i) for i, s in enumerate(scores))]
    assert evictor.find_lowest_scored(100) == ranked
    assert evictor.find_lowest_scored(2) == ranked[:2]


def test_nan_scores_rank_last_in_position_order():
    evictor = ScoredEvictor(EvictionConfig(sink_tokens=0, window_size=0))
    evictor.scores = [math.nan, 3.0, math.nan, -1.0, math.inf]
    assert evictor.find_lowest_scored(5) == [3, 1, 4, 0, 2]


def test_large_rankings_match_the_hosts_stable_sort():
    rng = random.Random(11)
    evictor = ScoredEvictor(EvictionConfig(sink_tokens=7, window_size=100))
    # Few distinct values so that ties are common, across the selection and full-sort paths.
    evictor.scores = [rng.choice([0.25, 1, 2.5, -3.0, 0.0]) + rng.randrange(3) for _ in range(5000)]
    ranked = [i for _, i in sorted((evictor.scores[i], i) for i in range(7, 4900))]
    for n_evict in (10, 600, 4000, 10**9):
        assert evictor.find_lowest_scored(n_evict) == ranked[:n_evict]


@pytest.mark.parametrize(
    "scores, message",
    [
        ([1.0, 2.0, "3", 4.0], "scores[2] must be a number, not str"),
        ((1.0, 2.0), "scores must be a list, not tuple"),
    ],
)
def test_bad_scores_are_type_errors(scores, message):
    evictor = ScoredEvictor(EvictionConfig(sink_tokens=0, window_size=0))
    evictor.scores = scores
    with pytest.raises(TypeError, match=re.escape(message)):
        evictor.find_lowest_scored(2)


def test_scored_stats_ignore_the_strategy_name():
    evictor = ScoredEvictor(EvictionConfig(strategy="attention_sink"))
    evictor.evicted_count = 12
    evictor.scores = [1.0] * 5
    assert evictor.stats == {"strategy": "scored", "total_evicted": 12, "tracked_positions": 5}


def test_scores_changed_while_read_raise_instead_of_crashing():
    evictor = ScoredEvictor(EvictionConfig(sink_tokens=0, window_size=0))

    class Shrinking:
        def __float__(self):
            evictor.scores.clear()
            return 0.5

        def __iadd__(self, other):
            evictor.scores.clear()
            return 1.0

    evictor.scores = [3.0, Shrinking(), 1.0, 2.0]
    with pytest.raises(IndexError):
        evictor.find_lowest_scored(10)
    evictor.scores = [Shrinking(), 1.0]
    with pytest.raises(IndexError):
        evictor.update_scores([1.0, 1.0])
