"""Reports that several test files expect word for word."""

# print_plan for the 8B model (4692 MB, 32 layers, 8 KV heads of 128) at 131,072 tokens of
# context with a 28,672 MB RAM budget: f16 cache with eviction, all layers on the CPU.
EIGHT_B_EVICTION_PLAN = (
    "\n"
    "  Velmora Inference Plan \u2014 Llama-3-8B\n"
    "  --------------------------------------------------\n"
    "  Layers:     0 GPU + 32 CPU\n"
    "  KV Cache:   K=f16, V=f16 (8192 MB)\n"
    "  Context:    131,072 tokens\n"
    "  Eviction:   attention_sink\n"
    "  Memory:     ~20.6 GB total\n"
    "  Est. Speed: ~2.0 tok/s generation\n"
    "  Warnings:\n"
    "    - Token eviction enabled (KV cache would use 16384 MB)\n"
    "\n")
