"""Velmora Backend — wraps llama-cpp-python with auto-optimization.

Translates an InferencePlan into llama.cpp engine settings (context length, GPU layers,
threads) and offers one interface for text completion, chat and streamed chat.
"""

from typing import Any, Dict, Generator, List, Optional, Union

from velmora.engine.hardware import HardwareProfile as HardwareProfile
from velmora.engine.planner import InferencePlan as InferencePlan
from velmora.engine.planner import ModelSpec as ModelSpec

class VelmoraBackend:
    """A GGUF model run in-process by llama.cpp with the settings of an InferencePlan."""

    model_path: str
    plan: InferencePlan
    hw: HardwareProfile
    spec: ModelSpec
    _llm: Optional[Any]  # the llama_cpp.Llama engine once loaded

    def __init__(self, model_path: str, plan: InferencePlan, hw: HardwareProfile, spec: ModelSpec) -> None: ...
    def load(self, verbose: bool = True) -> None:
        """Load model with optimized settings from plan."""
    def complete(self, prompt: str, max_tokens: int = 256, temperature: float = 0.7) -> Optional[str]:
        """Text completion."""
    def chat(
        self, prompt: str, max_tokens: int = 512, temperature: float = 0.7, stream: bool = False
    ) -> Union[str, Generator[str, None, None]]:
        """Chat completion."""
    def _chat_stream(self, messages: List[Dict[str, str]], max_tokens: int, temperature: float) -> Generator[str, None, None]:
        """Streaming chat."""
    def __del__(self) -> None: ...
