"""The statistics line printed after each generated reply (velmora run, velmora chat)."""

from typing import Any


def stats_line(stats: Any) -> str:
    """One line from a ReplyStats record (velmora.engine.measure)."""
    return (f"[{stats.prompt_tokens} prompt tokens, {stats.generated_tokens} generated; "
            f"first token {stats.time_to_first_token_s:.2f} s; "
            f"prompt {stats.prompt_tps:.1f} tok/s, generation {stats.generation_tps:.1f} tok/s; "
            f"load {stats.load_s:.2f} s; peak memory {stats.peak_rss_mb:,.0f} MB; "
            f"finish {stats.finish_reason}; seed {stats.seed}]")
