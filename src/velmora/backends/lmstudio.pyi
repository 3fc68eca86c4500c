"""LM Studio backend: its `lms` tool for models, its OpenAI-compatible server for chat."""

import glob as glob
import json as json
import os as os
import subprocess as subprocess
import urllib as urllib
from typing import Any, Callable as Callable, Dict as Dict, Generator as Generator, List as List, Optional as Optional

from velmora.backends.base import BackendAdapter as BackendAdapter
from velmora.backends.base import BackendInfo as BackendInfo
from velmora.backends.base import BackendStats as BackendStats
from velmora.backends.base import GenerationConfig as GenerationConfig
from velmora.backends.base import ModelEntry as ModelEntry

class LMStudioBackend(BackendAdapter):
    """LM Studio backend via REST API or lms CLI."""

    _host: str
    _model: str

    def __init__(self, host: str = "http://localhost:1234") -> None: ...
    @property
    def name(self) -> str:
        """The adapter's name, "lmstudio"."""
    @property
    def is_loaded(self) -> bool:
        """Whether a model is named."""
    def detect(self) -> BackendInfo:
        """LM Studio's version from `lms`, else whether its server or its folders are there."""
    def list_models(self) -> List[ModelEntry]:
        """The server's models, or without a server the GGUF files in LM Studio's folders."""
    def pull(self, model_name: str, progress_callback: Optional[Callable[..., Any]] = None) -> str:
        """Download a model with `lms get`; returns the name."""
    def load(self, model_ref: str, n_ctx: int = 4096, **kwargs: Any) -> None:
        """Name the model and load it with `lms load`."""
    def chat(self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None) -> str:
        """One chat reply."""
    def stream(
        self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None
    ) -> Generator[str, None, None]:
        """The chat reply piece by piece; nothing is sent before the first is asked for."""
    def unload(self) -> None:
        """Unload models with `lms unload` and forget the model."""
    def stats(self) -> BackendStats:
        """Figures about the model in use."""
