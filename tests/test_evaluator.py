"""Output quality scores: the record, the three checks, their blend and the host's text rules."""

import dataclasses
import random

import pytest

from velmora.engine import evaluator
from velmora.engine.evaluator import QualityScore, _check_coherence, _check_length, _check_repetition, evaluate_output


# The scoring written plainly on the host's own str operations, to compare against.
def reference_repetition(text, n=4):
    words = text.lower().split()
    if len(words) < n + 1:
        return 1.0
    ngrams = [tuple(words[i:i + n]) for i in range(len(words) - n + 1)]
    return min(1.0, len(set(ngrams)) / len(ngrams) * 1.5)


def reference_coherence(text):
    if text.count("?") > len(text) / 10 or text.count("!") > len(text) / 10:
        return 0.3
    words = text.split()
    if not words:
        return 0.0
    avg_len = sum(len(w) for w in words) / len(words)
    if avg_len < 2 or avg_len > 15:
        return 0.5
    return 1.0 if any(c in ".!?" for c in text) else 0.7


def reference_length(text, prompt):
    count = len(text.split())
    if count < 3:
        return 0.3
    if count > 2000:
        return 0.7
    ratio = count / (max(len(prompt.split()), 1) if prompt else 10)
    return 0.5 if ratio < 0.5 else 0.7 if ratio > 100 else 1.0


def test_quality_score_record():
    assert [f.name for f in dataclasses.fields(QualityScore)] == [
        "repetition_score", "coherence_score", "length_score", "overall", "details"]
    a, b = QualityScore(), QualityScore()
    assert (a.repetition_score, a.coherence_score, a.length_score, a.overall, a.details) == (1.0, 1.0, 1.0, 1.0, {})
    a.details["x"] = 1
    assert b.details == {}, "every record owns its details"
    given = {"k": 2}
    assert QualityScore(0.5, details=given).details is given
    assert QualityScore(0.5) == QualityScore(repetition_score=0.5)


@pytest.mark.parametrize("text", ["", "   ", " \n\t\r\n", "\u00a0\u3000\u2003\x1c"])
def test_blank_output_scores_zero(text):
    score = evaluate_output(text, "a prompt")
    assert (score.repetition_score, score.coherence_score, score.length_score, score.overall) == (0, 0, 0, 0)
    assert score.details == {"error": "empty output"}


@pytest.mark.parametrize("text, details", [
    ("Hi there. Yes!", {"text_length": 14, "word_count": 3, "sentence_count": 2}),
    # Characters, not bytes; a lone surrogate is one character too.
    ("Größe\u00a0ändert sich?\ud800 Ja.", {"text_length": 23, "word_count": 4, "sentence_count": 2}),
])
def test_details(text, details):
    assert evaluate_output(text).details == details
    assert list(evaluate_output(text).details) == ["text_length", "word_count", "sentence_count"]


PHRASE = "the cat sat down "

CHECKS = [
    # repetition
    (_check_repetition, ("alpha beta gamma delta",), 1.0),
    (_check_repetition, (PHRASE * 5,), 6 / 17),
    (_check_repetition, ("The Cat SAT down the cat sat DOWN " * 2 + "x",), reference_repetition("a b c d " * 4 + "x")),
    (_check_repetition, ("a b a b a b", 1), 0.5),
    (_check_repetition, ("a a a a a a", 1), 0.25),
    # coherence
    (_check_coherence, ("What? Why? How? abcdefg",), 0.3),  # 3 > 23 / 10
    (_check_coherence, ("wow!! nice!!!!",), 0.3),
    (_check_coherence, ("plain words without an ending",), 0.7),
    (_check_coherence, ("abcdefghijklmnop",), 0.5),  # 16 letters
    (_check_coherence, ("a b c.",), 0.5),
    (_check_coherence, ("ab c.",), 1.0),  # average exactly 2
    (_check_coherence, ("abcdefghijklmno.",), 0.5),
    (_check_coherence, ("abcdefghijklmn.",), 1.0),  # average exactly 15
    # length
    (_check_length, ("two words", "anything"), 0.3),
    (_check_length, ("w " * 2001, ""), 0.7),
    (_check_length, ("w " * 2000, ""), 0.7),  # ratio 200 against 10 prompt words
    (_check_length, ("w " * 4, ""), 0.5),
    (_check_length, ("w " * 5, ""), 1.0),
    (_check_length, ("w " * 300, "a b c"), 1.0),
    (_check_length, ("w " * 301, "a b c"), 0.7),
    (_check_length, ("w " * 3, "   "), 1.0),  # a blank prompt counts as one word
]


@pytest.mark.parametrize("check, args, expected", CHECKS)
def test_checks(check, args, expected):
    assert check(*args) == pytest.approx(expected, abs=1e-12)


def test_overall_blends_the_three_scores():
    score = evaluate_output("four plain words here")  # 1.0, 0.7 and, against 10 words, 0.5
    assert (score.repetition_score, score.coherence_score, score.length_score) == (1.0, 0.7, 0.5)
    assert score.overall == 1.0 * 0.4 + 0.7 * 0.3 + 0.5 * 0.3


def test_evaluate_output_uses_the_module_checks_of_the_moment(monkeypatch):
    calls = []
    monkeypatch.setattr(evaluator, "_check_coherence", lambda text: calls.append(text) or 0.25)
    score = evaluate_output("Some text here.", "prompt")
    assert calls == ["Some text here."]
    assert score.coherence_score == 0.25
    assert score.overall == pytest.approx(0.4 + 0.25 * 0.3 + 0.3)


# Characters whose handling differs between naive and host rules: Unicode white space,
# case mappings that change length (İ) or depend on context (final Σ), lone surrogates.
PIECES = ["a", "A", "b", "B", "ab", "AB", "İ", "i̇", "ΑΣ", "ας", "ß", "SS", "x.", "?", "!", "é", "É",
          " ", "\n", "\u00a0", "\u2003", "\u3000", "\x1c", "\x1f", "\u200b", "\ud800", "Abcdefghijkl", "aBCDEFGHIJKL"]


def test_agrees_with_the_host_str_rules():
    rng = random.Random(20240607)
    ascii_pieces = [p for p in PIECES if p.isascii()]
    for i in range(3000):
        pieces = ascii_pieces if i % 2 else PIECES
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 30)))
        prompt = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 6)))
        n = rng.randint(-5, 7)
        assert _check_repetition(text, n) == reference_repetition(text, n), (text, n)
        assert _check_coherence(text) == reference_coherence(text), text
        assert _check_length(text, prompt) == reference_length(text, prompt), (text, prompt)
        if text.strip():  # evaluate_output scores ASCII text in a single pass of its own
            score = evaluate_output(text, prompt)
            assert (score.repetition_score, score.coherence_score, score.length_score) == (
                reference_repetition(text), reference_coherence(text), reference_length(text, prompt)), text
            assert score.details["word_count"] == len(text.split()) and score.details["text_length"] == len(text)


def test_long_repetitive_text():
    text = " ".join(f"word{i % 997}" for i in range(50_000))
    assert _check_repetition(text) == pytest.approx(997 / (50_000 - 3) * 1.5)
    assert _check_repetition(text, 997) == pytest.approx(997 / (50_000 - 996) * 1.5)


@pytest.mark.parametrize("n, expected", [(4.9, _check_repetition("a b c d e f", 4)), (True, 1.0),
                                         (10**30, 1.0), (-10**30, 0.0)])
def test_n_is_truncated_and_extremes_return_at_once(n, expected):
    assert _check_repetition("a b c d e f", n) == pytest.approx(expected)


@pytest.mark.parametrize("call, message", [
    (lambda: evaluate_output(b"text"), "Argument 'text' has incorrect type (expected str, got bytes)"),
    (lambda: evaluate_output("text", None), "Argument 'prompt' has incorrect type (expected str, got NoneType)"),
    (lambda: _check_repetition("a b", "4"), "Argument 'n' has incorrect type (expected int, got str)"),
    (lambda: _check_length("a b"), "_check_length() takes exactly 2 positional arguments (1 given)"),
    (lambda: _check_coherence(text="a", extra=1), "_check_coherence() got an unexpected keyword argument 'extra'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_str_subclasses_are_refused():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Text"):
        _check_coherence(Text("a b c."))
