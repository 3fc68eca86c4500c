"""Speed of evaluate_output on a 100,000-word text against a plain Python scorer.

Run: PYTHONPATH=src python bench/bench_evaluator.py
Both versions score the same text in the same run; the ratio is what counts.
"""

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from plain_versions import plain_evaluate  # noqa: E402
from velmora.engine.evaluator import evaluate_output  # noqa: E402
from timing import best_of  # noqa: E402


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
    reference = plain_evaluate(text, prompt)
    assert (native.repetition_score, native.coherence_score, native.length_score, native.overall,
            native.details) == reference, "the two scorers disagree"
    t_python = best_of(lambda: plain_evaluate(text, prompt), 5)
    t_native = best_of(lambda: evaluate_output(text, prompt), 20)
    print(f"evaluate_output, 100,000 words ({len(text):,} characters)")
    print(f"  plain Python:    {t_python * 1000:8.2f} ms")
    print(f"  velmora native:  {t_native * 1000:8.2f} ms")
    print(f"  ratio:           {t_python / t_native:8.1f}x faster")


if __name__ == "__main__":
    main()
