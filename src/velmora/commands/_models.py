"""Models by name: the files `velmora scan` finds, each once, under the names the commands accept
(a file name without .gguf, or an Ollama name:tag from Ollama's manifests)."""

import json
import os
import sys
from dataclasses import dataclass, field
from typing import Dict, List

GGUF_SUFFIX = ".gguf"
OLLAMA_MODEL_LAYER = "application/vnd.ollama.image.model"
OLLAMA_REGISTRY = "registry.ollama.ai"
OLLAMA_NAMESPACE = "library"


@dataclass
class LocalModel:
    """One file found on disk, however many paths reach it."""

    path: str
    backend: str
    size_mb: int
    names: List[str] = field(default_factory=list)


def ollama_names() -> Dict[str, List[str]]:
    """Blob path -> the name:tag of every Ollama manifest whose model layer it is."""
    from velmora.engine.scanner import _find_ollama_dir

    store = _find_ollama_dir()
    names: Dict[str, List[str]] = {}
    if not store:
        return names
    manifests = os.path.join(store, "manifests")
    for folder, _dirs, files in os.walk(manifests):
        for tag in sorted(files):
            parts = os.path.relpath(os.path.join(folder, tag), manifests).split(os.sep)
            if len(parts) != 4:  # registry/namespace/model/tag
                continue
            blob = _model_blob(os.path.join(folder, tag), os.path.join(store, "blobs"))
            if blob:
                names.setdefault(blob, []).append(_ollama_name(*parts))
    return names


def _ollama_name(registry: str, namespace: str, model: str, tag: str) -> str:
    if registry != OLLAMA_REGISTRY:
        return f"{registry}/{namespace}/{model}:{tag}"
    return f"{model}:{tag}" if namespace == OLLAMA_NAMESPACE else f"{namespace}/{model}:{tag}"


def _model_blob(manifest: str, blobs: str) -> str:
    """The blob file of a manifest's model layer, or "" for an unreadable manifest."""
    try:
        with open(manifest, encoding="utf-8") as f:
            layers = json.load(f).get("layers", [])
        digest = next(layer["digest"] for layer in layers if layer.get("mediaType") == OLLAMA_MODEL_LAYER)
    except (OSError, ValueError, AttributeError, TypeError, KeyError, StopIteration):
        return ""
    if not isinstance(digest, str) or "/" in digest or not digest.startswith("sha256:"):
        return ""
    return os.path.join(blobs, digest.replace(":", "-", 1))


def local_models() -> List[LocalModel]:
    """The scanner's finds, one per file (two paths to the same file count once), in scan
    order, each with the names it answers to. Raises what the scan raises."""
    from velmora.engine.scanner import scan_all_local_models

    by_blob = ollama_names()
    found: Dict[object, LocalModel] = {}
    for entry in scan_all_local_models():
        try:
            st = os.stat(entry.path)
            identity: object = (st.st_dev, st.st_ino)
        except OSError:
            identity = entry.path
        model = found.get(identity)
        if model is None:
            model = found[identity] = LocalModel(entry.path, entry.backend, entry.size_mb)
        if entry.backend == "ollama":
            names = by_blob.get(entry.path) or [entry.name]
        else:
            base = os.path.basename(entry.path)
            names = [base[: -len(GGUF_SUFFIX)] if base.endswith(GGUF_SUFFIX) else base]
        model.names += [n for n in names if n not in model.names]
    return list(found.values())


def resolve_model(name_or_path: str) -> str:
    """The model file a command argument names: an existing path or a remote address as
    given; otherwise a name `velmora scan` lists (a file name with or without .gguf, or an
    Ollama name:tag, ":latest" when no tag is given). A name nothing answers to comes back
    unchanged, so opening it reports the missing file."""
    from velmora.commands._remote import is_remote

    if not name_or_path or os.path.exists(name_or_path) or is_remote(name_or_path):
        return name_or_path
    wanted = {name_or_path, name_or_path[: -len(GGUF_SUFFIX)] if name_or_path.endswith(GGUF_SUFFIX) else name_or_path}
    if ":" not in name_or_path:
        wanted.add(f"{name_or_path}:latest")
    try:
        matches = [m for m in local_models() if wanted & set(m.names)]
    except OSError:
        return name_or_path
    if not matches:
        return name_or_path
    if len(matches) > 1:
        from velmora.commands._shared import terminal_safe

        print(terminal_safe(f"{name_or_path} names {len(matches)} files; using {matches[0].path}"), file=sys.stderr)
    return matches[0].path


LISTING_HEADERS = ("BACKEND", "SIZE", "NAME", "QUANT", "PARAMS", "FITS", "NOTE", "PATH")


def listing_rows(models: List[LocalModel], hw) -> List[tuple]:
    """The scan command's rows: each file's names, quantisation, exact parameters (size
    label) and whether it fits `hw` (None: not known), with files that are not GGUF,
    unreadable or incomplete flagged."""
    import struct

    from velmora.commands._fit import plan_fits
    from velmora.commands._shared import terminal_safe
    from velmora.commands.scan import _shown
    from velmora.engine.planner import plan_inference
    from velmora.engine.reader import model_spec_from_metadata, read_gguf_header

    rows = []
    for model in models:
        quant = params = fits = note = ""
        try:
            header = read_gguf_header(model.path)
            size = os.path.getsize(model.path)
        except struct.error:
            note = "incomplete"  # the file ends inside its header
        except ValueError as error:
            note = "not GGUF" if str(error).startswith("Not a GGUF file") else "unreadable"
        except (OSError, OverflowError):
            note = "unreadable"
        else:
            quant, params = header.quantisation or "?", header.size_label
            if header.data_end is not None and size < header.data_end:
                note = "incomplete"
            elif hw is not None:
                try:
                    spec = model_spec_from_metadata(header.metadata, size, os.path.basename(model.path))
                    plan = plan_inference(spec, hw, min(4096, spec.context_length) if spec.context_length > 0 else 4096)
                    fits = "yes" if plan_fits(plan) else "no"
                except (ValueError, TypeError, OverflowError):
                    fits = "?"
        names = ", ".join(terminal_safe(_shown(n)) for n in model.names)
        rows.append((model.backend, f"{model.size_mb:,} MB", names, quant, params, fits, note,
                     terminal_safe(_shown(model.path))))
    return rows
