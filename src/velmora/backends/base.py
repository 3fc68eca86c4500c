"""The contract every backend adapter implements, and the records they report with."""

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Callable, Dict, Generator, List, Optional


@dataclass
class BackendInfo:
    """What detect() found out about a backend."""

    name: str
    version: str = ""
    available: bool = False
    details: str = ""
    models_count: int = 0


@dataclass
class ModelEntry:
    """One model a backend offers or the scanner found on disk."""

    name: str
    size_mb: int = 0
    family: str = ""
    quant: str = ""
    backend: str = ""
    parameters_b: float = 0.0
    path: str = ""


@dataclass
class BackendStats:
    """Figures a backend reports about its loaded model."""

    model_name: str = ""
    tokens_per_sec: float = 0.0
    memory_mb: float = 0.0


@dataclass
class GenerationConfig:
    """Sampling settings for chat() and stream()."""

    temperature: float = 0.7
    top_p: float = 0.9
    top_k: int = 40
    repeat_penalty: float = 1.1
    max_tokens: int = 512


class BackendAdapter(ABC):
    """Base of every backend adapter."""

    @property
    @abstractmethod
    def name(self) -> str: ...

    @property
    @abstractmethod
    def is_loaded(self) -> bool: ...

    @abstractmethod
    def detect(self) -> BackendInfo: ...

    @abstractmethod
    def list_models(self) -> List[ModelEntry]: ...

    @abstractmethod
    def pull(self, model_name: str, progress_callback: Optional[Callable] = None) -> str: ...

    @abstractmethod
    def load(self, model_ref: str, **kwargs) -> None: ...

    @abstractmethod
    def chat(self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None) -> str: ...

    @abstractmethod
    def stream(
        self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None
    ) -> Generator[str, None, None]: ...

    @abstractmethod
    def unload(self) -> None: ...

    @abstractmethod
    def stats(self) -> BackendStats: ...
