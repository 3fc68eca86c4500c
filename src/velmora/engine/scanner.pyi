"""Local Model Scanner — discovers models from all installed backends.

Finds GGUF files in the common model folders, LM Studio's folders and Ollama's blob
store, and carries a fixed catalog of recommended models.
"""

from typing import Any, Dict, List, Optional

from velmora.backends.base import ModelEntry as ModelEntry

# Ten recommended models: "name", "repo", "params", "type", "tags" and
# "recommended_quant" (memory class such as "8gb" -> GGUF quantisation name).
MODEL_CATALOG: List[Dict[str, Any]]

def scan_all_local_models() -> List[ModelEntry]:
    """Find GGUF models in the known model folders, LM Studio's folders and Ollama's blob store."""

def _find_ollama_dir() -> Optional[str]:
    """Path of Ollama's model store, or None when there is none."""
