"""Backend adapters and their shared contract."""
