"""Remote backend: any OpenAI-compatible HTTP API, optionally with an API key."""

import json as json
import urllib as urllib
from typing import Any, Callable as Callable, Dict as Dict, Generator as Generator, List as List, Optional as Optional

from velmora.backends.base import BackendAdapter as BackendAdapter
from velmora.backends.base import BackendInfo as BackendInfo
from velmora.backends.base import BackendStats as BackendStats
from velmora.backends.base import GenerationConfig as GenerationConfig
from velmora.backends.base import ModelEntry as ModelEntry

class RemoteBackend(BackendAdapter):
    """Generic OpenAI-compatible API backend."""

    _host: str
    _api_key: str
    _model: str

    def __init__(self, host: str = "http://localhost:8080", api_key: str = "") -> None: ...
    @property
    def name(self) -> str:
        """The adapter's name, "remote"."""
    @property
    def is_loaded(self) -> bool:
        """Whether a model is named."""
    def _headers(self) -> Dict[str, str]:
        """The headers of every request (a new mapping)."""
    def detect(self) -> BackendInfo:
        """Whether the server answers the model list, and how many models it has."""
    def list_models(self) -> List[ModelEntry]:
        """The models the server lists."""
    def pull(self, model_name: str, progress_callback: Optional[Callable[..., Any]] = None) -> str:
        """Nothing to download: returns the name."""
    def load(self, model_ref: str, **kwargs: Any) -> None:
        """Name the model chat and stream address (the server is not asked)."""
    def chat(self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None) -> str:
        """One chat reply."""
    def stream(
        self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None
    ) -> Generator[str, None, None]:
        """The chat reply piece by piece; nothing is sent before the first is asked for."""
    def unload(self) -> None:
        """Forget the model."""
    def stats(self) -> BackendStats:
        """Figures about the model in use."""
