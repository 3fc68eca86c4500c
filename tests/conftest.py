"""Shared fixtures of the test suite."""

import sys
from pathlib import Path

import pytest

# Helpers for writing test files (GGUF writer and such) live beside the tests.
sys.path.insert(0, str(Path(__file__).parent))


@pytest.fixture
def bin_dir(tmp_path, monkeypatch):
    """An otherwise empty directory that is the whole PATH (fake outside tools go here)."""
    path = tmp_path / "bin"
    path.mkdir()
    monkeypatch.setenv("PATH", str(path))
    return path


@pytest.fixture
def storage():
    """The hub stand-in's storage host (tests/hub_standin.py), serving files by range."""
    from hub_standin import Storage

    server = Storage()
    yield server
    server.close()


@pytest.fixture
def hub(storage):
    """The hub stand-in: model listings, and resolve addresses redirecting to `storage`."""
    from hub_standin import Hub

    server = Hub(storage)
    yield server
    server.close()
