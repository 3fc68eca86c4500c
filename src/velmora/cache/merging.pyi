"""KV Merging — merge similar tokens instead of hard eviction.

Inspired by:
- CaM: merge low-importance KV pairs into neighboring important ones
- D2O: distinguish active/passive tokens, merge passive ones
- Preserves more information than eviction at same memory budget.
"""

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

@dataclass
class MergeConfig:
    """Configuration for KV merging."""

    strategy: str = "weighted"
    similarity_threshold: float = 0.85
    max_merges_per_step: int = 32
    protect_recent: int = 128
    protect_sinks: int = 4

class KVMerger:
    """Merges similar KV cache entries to reduce memory without hard eviction.

    Strategy: find pairs of adjacent tokens with high cosine similarity
    in their key vectors, merge their values by weighted average.
    """

    config: MergeConfig
    total_merged: int

    def __init__(self, config: MergeConfig) -> None: ...
    def find_merge_candidates(
        self, key_vectors: List[List[float]], importance_scores: Optional[List[float]] = None
    ) -> List[Tuple[int, int, float]]:
        """Find pairs of tokens suitable for merging.

        Returns list of (idx_a, idx_b, similarity) sorted by similarity.
        """
    def merge_entries(
        self, values_a: List[float], values_b: List[float], weight_a: float = 0.5, weight_b: float = 0.5
    ) -> List[float]:
        """Weighted merge of two value vectors."""
    def _cosine_similarity(self, a: List[float], b: List[float]) -> float:
        """Cosine similarity between two vectors."""
    @property
    def stats(self) -> Dict[str, Any]:
        """Merge figures."""
