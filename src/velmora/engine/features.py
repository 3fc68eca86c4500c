"""Model feature hints used by the planner.

The planner asks whether a model is a mixture-of-experts model and, if so, which
CREST variant repository to recommend. No variants are published yet, so every
name answers false / none.
"""

from typing import Optional


def is_moe_model(name: str) -> bool:
    """Whether the named model is a mixture-of-experts model with a known variant."""
    return False


def recommend_crest_variant(name: str) -> Optional[str]:
    """Repository of a CREST variant of the named model, or None."""
    return None
