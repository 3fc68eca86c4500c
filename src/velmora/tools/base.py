"""The contract of tools that an agent loop hands to a language model."""

from abc import ABC, abstractmethod
from dataclasses import dataclass, field
from typing import Any, Dict


@dataclass
class ToolResult:
    """What a tool returns: text for the model, and data for the host."""

    content: str = ""
    success: bool = True
    error: str = ""
    data: Dict[str, Any] = field(default_factory=dict)


class Tool(ABC):
    """A tool with a name, a description, a JSON-Schema of its arguments and execute()."""

    @property
    @abstractmethod
    def name(self) -> str: ...

    @property
    @abstractmethod
    def description(self) -> str: ...

    @property
    @abstractmethod
    def parameters(self) -> Dict[str, Any]: ...

    @abstractmethod
    def execute(self, *args: Any, **kwargs: Any) -> ToolResult: ...
