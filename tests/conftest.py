"""Shared fixtures of the test suite."""

import sys
from pathlib import Path

# Helpers for writing test files (GGUF writer and such) live beside the tests.
sys.path.insert(0, str(Path(__file__).parent))
