"""Web search tool for agent loops, over DuckDuckGo.

Uses the duckduckgo_search client when it is installed, otherwise DuckDuckGo's
Instant Answer interface (an abstract and related topics only).
"""

from typing import Any, Dict

from velmora.tools.base import Tool as Tool
from velmora.tools.base import ToolResult as ToolResult

class WebSearchTool(Tool):
    """Search the internet using DuckDuckGo."""

    # Address of the Instant Answer interface used when duckduckgo_search is missing.
    instant_answer_url: str

    @property
    def name(self) -> str:
        """The tool's name, "web_search"."""

    @property
    def description(self) -> str:
        """What the tool does, for the language model."""

    @property
    def parameters(self) -> Dict[str, Any]:
        """JSON-Schema of the arguments (a new mapping on every read)."""

    def execute(self, query: str = "", max_results: int = 5) -> ToolResult:
        """Search the web; returns a ToolResult with the numbered hits. Failures are results, never exceptions."""

    def _fallback_search(self, query: str, max_results: int) -> ToolResult:
        """Search through DuckDuckGo's Instant Answer interface (abstract and topics)."""
