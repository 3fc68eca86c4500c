"""KV cache tools: cache element types, token eviction and KV merging."""
