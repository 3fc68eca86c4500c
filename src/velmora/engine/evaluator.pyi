"""Output Quality Evaluator — lightweight scoring for generated text."""

from dataclasses import dataclass
from typing import Any, Dict, Optional

@dataclass
class QualityScore:
    """Quality assessment of generated text."""

    repetition_score: float = 1.0
    coherence_score: float = 1.0
    length_score: float = 1.0
    overall: float = 1.0
    details: Optional[Dict[str, Any]] = None  # replaced by a new dict on construction

    def __post_init__(self) -> None: ...

def evaluate_output(text: str, prompt: str = "") -> QualityScore:
    """Evaluate the quality of generated text."""

def _check_repetition(text: str, n: int = 4) -> float:
    """Check for n-gram repetition. Returns 1.0 (no repetition) to 0.0 (all repeated)."""

def _check_coherence(text: str) -> float:
    """Basic coherence check — proper sentences, no garbage."""

def _check_length(text: str, prompt: str) -> float:
    """Check if output length is appropriate for the prompt."""
