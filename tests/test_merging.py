"""KV merging: cosine similarity, merge candidates and weighted merges."""

import dataclasses
import math
import random
import re

import pytest

from plain_versions import plain_cosine
from velmora.cache.merging import KVMerger, MergeConfig


def same_float(x, y):
    return (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))


@pytest.fixture
def merger():
    return KVMerger(MergeConfig())


def test_config_record_and_merger_state():
    assert [(f.name, f.default) for f in dataclasses.fields(MergeConfig)] == [
        ("strategy", "weighted"), ("similarity_threshold", 0.85), ("max_merges_per_step", 32),
        ("protect_recent", 128), ("protect_sinks", 4),
    ]
    config = MergeConfig(strategy="cam")
    merger = KVMerger(config)
    assert vars(merger) == {"config": config, "total_merged": 0}
    assert merger.config is config
    merger.total_merged = 5
    config.similarity_threshold = 0.5
    assert list(merger.stats.items()) == [("strategy", "cam"), ("total_merged", 5), ("similarity_threshold", 0.5)]
    with pytest.raises(AttributeError):
        merger.stats = {}


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1, 0], [1, 0, 5], 1 / math.sqrt(26)),    # dot over the shorter, norms over each whole vector
        ([3.0, 4.0], [3.0, 4.0], 1.0),
        ([1, 2, 3], [-1, -2, -3], -1.0),
        ([0.0, 0.0], [1.0, 2.0], 0.0),
        ([], [], 0.0),
        ([1e-13], [1.0], 0.0),                      # norm below 1e-12
        ([True, False], [1, 0], 1.0),
    ],
)
def test_cosine_similarity(merger, a, b, expected):
    assert merger._cosine_similarity(a, b) == pytest.approx(expected, abs=1e-15)
    assert same_float(merger._cosine_similarity(a, b), plain_cosine(a, b))


def random_entry(rng):
    kind = rng.random()
    if kind < 0.25:
        return rng.randint(-10**6, 10**6)
    if kind < 0.3:
        return rng.random() < 0.5
    if kind < 0.35:
        return rng.randint(-2**62, 2**62)          # products beyond 64 bits stay exact
    if kind < 0.4:
        return rng.choice([math.inf, -math.inf, math.nan, -0.0, 1e308, 5e-324])
    return rng.uniform(-1, 1) * 10 ** rng.randint(-150, 150)


def test_similarity_is_bit_for_bit_the_hosts():
    rng = random.Random(3)
    for _ in range(2000):
        a = [random_entry(rng) for _ in range(rng.randint(0, 12))]
        b = [random_entry(rng) for _ in range(rng.randint(0, 12))]
        assert same_float(KVMerger(MergeConfig())._cosine_similarity(a, b), plain_cosine(a, b)), (a, b)


def test_candidate_similarities_are_bit_for_bit_the_hosts():
    rng = random.Random(4)
    config = MergeConfig(similarity_threshold=-math.inf, protect_sinks=0, protect_recent=0,
                         max_merges_per_step=None)
    for _ in range(20):
        # Runs of equally long float vectors take the batched path, the odd lengths and
        # integer entries the one-at-a-time one.
        keys = [[rng.gauss(0, 1) * 10 ** rng.randint(-3, 3) for _ in range(rng.choice([16, 16, 16, 5]))]
                for _ in range(40)]
        keys[rng.randrange(40)][0] = 7
        found = {(a, b): sim for a, b, sim in KVMerger(config).find_merge_candidates(keys)}
        assert len(found) == 39
        for i in range(39):
            assert same_float(found[(i, i + 1)], plain_cosine(keys[i], keys[i + 1]))


def test_protected_ends_leave_no_pairs(merger):
    # 133 vectors: protect_end is 5, so no pair is formed and no vector is even read,
    # nor the threshold and the step size.
    assert merger.find_merge_candidates([None] * 133) == []
    merger.config.similarity_threshold = merger.config.max_merges_per_step = None
    assert merger.find_merge_candidates([None] * 133) == []
    merger.config = MergeConfig()
    assert merger.find_merge_candidates([]) == []
    # 134 vectors: only the pair (4, 5) is examined.
    keys = [None] * 134
    keys[4] = keys[5] = [0.5, 0.5]
    assert merger.find_merge_candidates(keys) == [(4, 5, pytest.approx(1.0))]


def test_candidates_sorted_by_similarity_with_ties_in_position_order():
    merger = KVMerger(MergeConfig(similarity_threshold=0.7, protect_sinks=0, protect_recent=0))
    keys = [[0.0, 0.0]] * 10 + [[1, 0], [1, 1], [1, 1], [1, 0], [7, 0], [0, 7]]
    # [1, 1] against itself is 2 / (sqrt(2) * sqrt(2)), a hair below 1.0, as in the host.
    assert merger.find_merge_candidates(keys) == [
        (13, 14, 1.0), (11, 12, plain_cosine([1, 1], [1, 1])), (10, 11, 1 / math.sqrt(2)), (12, 13, 1 / math.sqrt(2)),
    ]


def test_similarity_equal_to_the_threshold_qualifies():
    merger = KVMerger(MergeConfig(similarity_threshold=1.0, protect_sinks=0, protect_recent=0))
    assert merger.find_merge_candidates([[2.0, 0.0], [3.0, 0.0], [0.0, 1.0]]) == [(0, 1, 1.0)]


@pytest.mark.parametrize(
    "max_merges, count",
    [(0, 0), (1, 1), (3, 3), (5, 5), (10**30, 5), (None, 5), (-1, 4), (-5, 0), (-10**30, 0), (2.9, 2)],
)
def test_merges_per_step_take_slice_semantics(max_merges, count):
    merger = KVMerger(MergeConfig(max_merges_per_step=max_merges, protect_sinks=0, protect_recent=0))
    keys = [[1.0, 0.0]] * 6
    assert merger.find_merge_candidates(keys) == [(i, i + 1, 1.0) for i in range(5)][:count]


@pytest.mark.parametrize(
    "sinks, recent, pairs",
    [
        (4, 128, []),
        (0, 0, [(0, 1), (1, 2), (2, 3), (3, 4)]),
        (1, 2, [(1, 2)]),
        (2, 3, []),               # a single position left: no pair
        (-3, -3, [(0, 1), (1, 2), (2, 3), (3, 4)]),  # outside the list: nothing to protect
        (0.5, 0.5, [(1, 2), (2, 3), (3, 4)]),  # 0.5 <= i and i + 1 < 4.5
        (math.nan, 0, []),
    ],
)
def test_protected_positions(sinks, recent, pairs):
    merger = KVMerger(MergeConfig(protect_sinks=sinks, protect_recent=recent))
    found = merger.find_merge_candidates([[1.0, 1.0]] * 5)
    assert [(a, b) for a, b, _ in found] == pairs


def test_importance_scores_and_the_config_at_call_time():
    config = MergeConfig(protect_sinks=0, protect_recent=0)
    merger = KVMerger(config)
    keys = [[1.0, 0.0], [1.0, 0.1], [0.0, 1.0]]
    plain = merger.find_merge_candidates(keys)
    assert merger.find_merge_candidates(keys, [5.0, 0.0, 1.0]) == plain
    assert merger.find_merge_candidates(keys, importance_scores=None) == plain == [(0, 1, pytest.approx(0.995, abs=1e-3))]
    config.similarity_threshold = 0.999
    assert merger.find_merge_candidates(keys) == []
    result = merger.find_merge_candidates([[1.0], [1.0]] * 2)
    result.append("mine")
    assert "mine" not in merger.find_merge_candidates([[1.0], [1.0]] * 2)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.find_merge_candidates(((1.0,), (1.0,))), TypeError,
         "Argument 'key_vectors' has incorrect type (expected list, got tuple)"),
        (lambda m: m.find_merge_candidates([], (1.0,)), TypeError,
         "Argument 'importance_scores' has incorrect type (expected list, got tuple)"),
        (lambda m: m.find_merge_candidates([[1.0], (1.0,), [1.0]]), TypeError,
         "key_vectors[1] must be a list, not tuple"),
        (lambda m: m.find_merge_candidates([[1.0], [1.0, "2"], [1.0]]), TypeError,
         "key_vectors[1][1] must be a number, not str"),
        (lambda m: m.find_merge_candidates([[1.0], [1.0, None]]), TypeError,
         "key_vectors[1][1] must be a number, not NoneType"),
        (lambda m: m._cosine_similarity([1.0], [1j]), TypeError, "must be real number, not complex"),
        (lambda m: m._cosine_similarity([1.0], (1.0,)), TypeError,
         "Argument 'b' has incorrect type (expected list, got tuple)"),
        (lambda m: m._cosine_similarity(["a"], [1.0]), TypeError, "a[0] must be a number, not str"),
        (lambda m: m._cosine_similarity([1.0]), TypeError,
         "_cosine_similarity() takes exactly 3 positional arguments (2 given)"),
        (lambda m: m.find_merge_candidates(), TypeError,
         "find_merge_candidates() takes at least 2 positional arguments (1 given)"),
        (lambda m: KVMerger(), TypeError, "__init__() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_bad_input(call, error, message):
    merger = KVMerger(MergeConfig(protect_sinks=0, protect_recent=0))
    with pytest.raises(error, match=re.escape(message)):
        call(merger)


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("similarity_threshold", "0.5", "similarity_threshold must be a number, not str"),
        ("max_merges_per_step", "3", "max_merges_per_step must be a number, not str"),
        ("protect_sinks", None, "protect_sinks must be a number, not NoneType"),
    ],
)
def test_unusable_config_values_are_type_errors(field, value, message):
    config = MergeConfig(protect_sinks=0, protect_recent=0)
    setattr(config, field, value)
    with pytest.raises(TypeError, match=re.escape(message)):
        KVMerger(config).find_merge_candidates([[1.0], [1.0], [1.0]])


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (([1, 2], [3, 4]), {}, [2.0, 3.0]),
        (([1, 2], [3, 4], 3, 1), {}, [1.5, 2.5]),
        (([1, 2], [3, 4]), {"weight_a": 0, "weight_b": 0}, [0.0, 0.0]),     # total below 1e-12: divide by 1
        (([1, 2], [3, 4], 1, -2), {}, [-5.0, -6.0]),                        # negative total: divide by 1
        (([1, 2, 3], [3, 4]), {}, [2.0, 3.0]),
        (([], [1.0]), {}, []),
        (([True, 2**53 + 1], [0.0, 0.0], 1.0, 0.0), {}, [1.0, float(2**53 + 1)]),
        (([1.0, "unused"], [1.0]), {}, [1.0]),                               # past the shorter length
    ],
)
def test_weighted_merge(merger, args, kwargs, expected):
    merged = merger.merge_entries(*args, **kwargs)
    assert merged == expected and all(type(v) is float for v in merged)
    a, b = args[0], args[1]
    wa = float(kwargs.get("weight_a", args[2] if len(args) > 2 else 0.5))
    wb = float(kwargs.get("weight_b", args[3] if len(args) > 3 else 0.5))
    total = wa + wb if wa + wb >= 1e-12 else 1.0
    assert merged == [(x * wa + y * wb) / total for x, y in zip(a, b)]


def test_weighted_merge_follows_ieee_arithmetic(merger):
    merged = merger.merge_entries([math.inf, 1.0, math.nan], [-math.inf, 1.0, 0.0], 0.5, math.nan)
    assert all(math.isnan(v) for v in merged)
    assert merger.merge_entries([1e308], [1e308], 2, 2) == [math.inf]


@pytest.mark.parametrize(
    "args, message",
    [
        (([1.0],), "merge_entries() takes at least 3 positional arguments (2 given)"),
        (([1.0], [1.0], 1, 1, 1), "merge_entries() takes at most 5 positional arguments (6 given)"),
        (((1.0,), [1.0]), "Argument 'values_a' has incorrect type (expected list, got tuple)"),
        (([1.0], [1.0], "1"), "Argument 'weight_a' has incorrect type (expected float, got str)"),
        (([1.0], [1.0], 1, None), "Argument 'weight_b' has incorrect type (expected float, got NoneType)"),
        (([1.0, 2.0], [1.0, {}]), "values_b[1] must be a number, not dict"),
    ],
)
def test_merge_argument_errors(merger, args, message):
    with pytest.raises(TypeError) as err:
        merger.merge_entries(*args)
    assert str(err.value) == message


class Shrinking:
    """A number whose conversion empties the given list, as odd host code might."""

    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        self.victim.clear()
        return 1.0


def test_lists_changed_while_read_raise_instead_of_crashing():
    merger = KVMerger(MergeConfig(protect_sinks=0, protect_recent=0))
    inner = [1.0, 2.0]
    inner.insert(0, Shrinking(inner))
    with pytest.raises(IndexError):
        merger.find_merge_candidates([[1.0, 2.0, 3.0], inner, [1.0, 2.0, 3.0]])
    a = [1.0, 2.0]
    a.insert(0, Shrinking(a))
    with pytest.raises(IndexError):
        merger._cosine_similarity(a, [1.0, 1.0])
    b = [1.0, 2.0]
    assert merger.merge_entries([Shrinking(b), 3.0], b) == [1.0, 2.5]  # reads what was passed in
