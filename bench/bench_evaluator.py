"""Speed of evaluate_output on a 100,000-word text against a plain Python scorer.

Run: PYTHONPATH=src python bench/bench_evaluator.py
Both versions score the same text in the same run; the ratio is what counts.
"""

import random

from velmora.engine.evaluator import evaluate_output
from timing import best_of


def python_evaluate(text, prompt=""):
    """The same scoring written the straightforward way."""
    if not text.strip():
        return (0.0, 0.0, 0.0, 0.0, {"error": "empty output"})
    words = text.lower().split()
    if len(words) < 5:
        repetition = 1.0
    else:
        ngrams = [tuple(words[i:i + 4]) for i in range(len(words) - 3)]
        repetition = min(1.0, len(set(ngrams)) / len(ngrams) * 1.5)

    plain = text.split()
    if text.count("?") > len(text) / 10 or text.count("!") > len(text) / 10:
        coherence = 0.3
    else:
        avg_len = sum(len(w) for w in plain) / len(plain)
        if avg_len < 2 or avg_len > 15:
            coherence = 0.5
        else:
            coherence = 1.0 if any(c in ".!?" for c in text) else 0.7

    count = len(plain)
    prompt_words = max(len(prompt.split()), 1) if prompt else 10
    ratio = count / prompt_words
    if count < 3:
        length = 0.3
    elif count > 2000:
        length = 0.7
    elif ratio < 0.5:
        length = 0.5
    elif ratio > 100:
        length = 0.7
    else:
        length = 1.0
    overall = repetition * 0.4 + coherence * 0.3 + length * 0.3
    details = {"text_length": len(text), "word_count": count,
               "sentence_count": text.count(".") + text.count("!") + text.count("?")}
    return (repetition, coherence, length, overall, details)


def make_text(n_words, seed=7):
    rng = random.Random(seed)
    vocabulary = ["the", "Model", "runs", "on", "local", "hardware", "with", "a", "quantised",
                  "cache", "and", "answers", "questions", "quickly", "context", "tokens"]
    words = [rng.choice(vocabulary) for _ in range(n_words)]
    for i in range(11, n_words, 12):
        words[i] += "."
    return " ".join(words)


def main():
    text = make_text(100_000)
    prompt = "Explain how the model runs on local hardware."
    native = evaluate_output(text, prompt)
    reference = python_evaluate(text, prompt)
    assert (native.repetition_score, native.coherence_score, native.length_score, native.overall,
            native.details) == reference, "the two scorers disagree"
    t_python = best_of(lambda: python_evaluate(text, prompt), 5)
    t_native = best_of(lambda: evaluate_output(text, prompt), 20)
    print(f"evaluate_output, 100,000 words ({len(text):,} characters)")
    print(f"  plain Python:    {t_python * 1000:8.2f} ms")
    print(f"  velmora native:  {t_native * 1000:8.2f} ms")
    print(f"  ratio:           {t_python / t_native:8.1f}x faster")


if __name__ == "__main__":
    main()
