"""Hardware detection, GGUF reading, planning, the local engine, monitor, evaluator and scanner."""
