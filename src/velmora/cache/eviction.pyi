"""Token Eviction — attention-sink-aware KV cache management."""

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

@dataclass
class EvictionConfig:
    """Configuration for token eviction."""

    strategy: str = "attention_sink"
    sink_tokens: int = 4
    window_size: int = 512
    max_cache_tokens: int = 2048
    eviction_batch: int = 64

class AttentionSinkEvictor:
    """Implements StreamingLLM-style eviction:
    Keep first K tokens (attention sinks) + last W tokens (recent window).
    Evict everything in between when cache is full.
    """

    config: EvictionConfig
    total_tokens: int
    evicted_count: int

    def __init__(self, config: EvictionConfig) -> None: ...
    def should_evict(self, current_tokens: int) -> bool:
        """Check if eviction is needed."""
    def compute_eviction_range(self, current_tokens: int) -> Optional[Tuple[int, int]]:
        """Returns (start, end) range of token positions to evict.

        Returns None if no eviction needed.
        """
    def apply_eviction(self, llm: Any, seq_id: int = 0) -> int:
        """Apply eviction to a llama-cpp-python Llama instance.

        Returns number of tokens evicted.
        """
    @property
    def stats(self) -> Dict[str, Any]:
        """Eviction figures."""

class ScoredEvictor:
    """Score-based eviction: evict tokens with lowest cumulative attention.
    More precise than sliding window but requires attention score tracking.
    """

    config: EvictionConfig
    scores: List[float]
    evicted_count: int

    def __init__(self, config: EvictionConfig) -> None: ...
    def update_scores(self, attention_weights: List[float]) -> None:
        """Accumulate attention scores per token position."""
    def find_lowest_scored(self, n_evict: int) -> List[int]:
        """Find positions of lowest-scored tokens (excluding sinks)."""
    @property
    def stats(self) -> Dict[str, Any]:
        """Eviction figures."""
