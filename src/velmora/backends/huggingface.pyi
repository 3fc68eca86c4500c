"""HuggingFace transformers backend: models in the HuggingFace format (not GGUF) run in
this process through the transformers text-generation pipeline. Weights load only from
safetensors files. transformers, torch and huggingface_hub are imported by the operations
that need them, so this module loads without them.
"""

from typing import Any, Callable, Dict, Generator, List, Optional

from velmora.backends.base import BackendAdapter as BackendAdapter
from velmora.backends.base import BackendInfo as BackendInfo
from velmora.backends.base import BackendStats as BackendStats
from velmora.backends.base import GenerationConfig as GenerationConfig
from velmora.backends.base import ModelEntry as ModelEntry

class HuggingFaceBackend(BackendAdapter):
    """HuggingFace transformers pipeline backend."""

    _pipeline: Optional[Any]  # the text-generation pipeline while a model is loaded
    _model_name: str  # the reference last given to load()

    def __init__(self) -> None:
        """An adapter with no model loaded."""
    @property
    def name(self) -> str:
        """The adapter's name, "huggingface"."""
    @property
    def is_loaded(self) -> bool:
        """Whether a pipeline is loaded."""
    def detect(self) -> BackendInfo:
        """The installed transformers version, or how to install it."""
    def list_models(self) -> List[ModelEntry]:
        """Always empty: models are named by repository or folder, not listed."""
    def pull(self, model_name: str, progress_callback: Optional[Callable[..., Any]] = None) -> str:
        """Download a repository into the hub cache; its local folder, or the name unchanged on failure."""
    # Unlike the contract's load(model_ref, **kwargs), no further settings are accepted.
    def load(self, model_ref: str, n_ctx: int = 4096) -> None:  # type: ignore[override]
        """Build the text-generation pipeline for a repository or local folder (n_ctx is not used)."""
    def chat(self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None) -> str:
        """The assistant's reply to the conversation."""
    def stream(
        self, messages: List[Dict[str, str]], config: Optional[GenerationConfig] = None
    ) -> Generator[str, None, None]:
        """The reply in pieces as they are generated (in a worker thread); stops it when closed early."""
    def unload(self) -> None:
        """Drop the pipeline so the model can be freed, and hand cached GPU memory back."""
    def stats(self) -> BackendStats:
        """The last model reference given to load()."""
