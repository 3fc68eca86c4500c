"""Ollama backend: a running Ollama server's REST API as a backend adapter."""

import json as json
import urllib as urllib
from typing import Any, Callable as Callable, Dict as Dict, Generator as Generator, List as List, Optional as Optional

from velmora.backends.base import BackendAdapter as BackendAdapter
from velmora.backends.base import BackendInfo as BackendInfo
from velmora.backends.base import BackendStats as BackendStats
from velmora.backends.base import GenerationConfig as GenerationConfig
from velmora.backends.base import ModelEntry as ModelEntry

class OllamaBackend(BackendAdapter):
    """Ollama REST API backend adapter."""

    _host: str
    _model: str
    _loaded: bool

    def __init__(self, host: str = "http://localhost:11434") -> None: ...
    @property
    def name(self) -> str:
        """The adapter's name, "ollama"."""
    @property
    def is_loaded(self) -> bool:
        """Whether load() has named a model."""
    def _request(
        self, endpoint: str, data: Optional[Dict[str, Any]] = None, method: Optional[str] = None, stream: bool = False
    ) -> Any:
        """One request to the server: parsed reply, open response, or None."""
    def detect(self) -> BackendInfo:
        """Whether the server answers, and its version."""
    def list_models(self) -> List[ModelEntry]:
        """The models the server has."""
    def pull(self, model_name: str, progress_callback: Optional[Callable[..., Any]] = None) -> str:
        """Download a model through the server; the name on success, else ""."""
    def load(
        self,
        model_ref: str,
        n_ctx: int = 4096,
        n_gpu_layers: int = -1,
        n_threads: int = 0,
        kv_type_k: str = "f16",
        kv_type_v: str = "f16",
        **kwargs: Any,
    ) -> None:
        """Name the model to use and warm it up with a one-token generation."""
    def chat(self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None) -> str:
        """One chat reply."""
    def stream(
        self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None
    ) -> Generator[str, None, None]:
        """The chat reply piece by piece; nothing is sent before the first is asked for."""
    def unload(self) -> None:
        """Forget the model (the server is not told)."""
    def stats(self) -> BackendStats:
        """Figures about the model in use."""
