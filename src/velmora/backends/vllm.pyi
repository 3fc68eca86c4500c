"""vLLM backend: a vLLM server's OpenAI-compatible API, the server started as a child process when needed."""

import json as json
import subprocess as subprocess
import urllib as urllib
from typing import Any, Callable as Callable, Dict as Dict, Generator as Generator, List as List, Optional as Optional

from velmora.backends.base import BackendAdapter as BackendAdapter
from velmora.backends.base import BackendInfo as BackendInfo
from velmora.backends.base import BackendStats as BackendStats
from velmora.backends.base import GenerationConfig as GenerationConfig
from velmora.backends.base import ModelEntry as ModelEntry

class VLLMBackend(BackendAdapter):
    """vLLM inference backend via OpenAI-compatible API."""

    _host: str
    _model: str
    _process: Optional[subprocess.Popen[bytes]]

    def __init__(self, host: str = "http://localhost:8000") -> None: ...
    @property
    def name(self) -> str:
        """The adapter's name, "vllm"."""
    @property
    def is_loaded(self) -> bool:
        """Whether a model is named."""
    def detect(self) -> BackendInfo:
        """vLLM's version from the tool or the package, and whether a server answers."""
    def list_models(self) -> List[ModelEntry]:
        """The models the server serves."""
    def pull(self, model_name: str, progress_callback: Optional[Callable[..., Any]] = None) -> str:
        """Nothing to download: returns the name."""
    def load(self, model_ref: str, n_ctx: int = 4096, **kwargs: Any) -> None:
        """Name the model; start `vllm serve` for it when the server does not list it."""
    def chat(self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None) -> str:
        """One chat reply."""
    def stream(
        self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None
    ) -> Generator[str, None, None]:
        """The chat reply piece by piece; nothing is sent before the first is asked for."""
    def unload(self) -> None:
        """Stop the server this adapter started (and reap it); forget the model."""
    def stats(self) -> BackendStats:
        """Figures about the model in use."""
