"""velmora backends: which inference backends this machine can use, one line each."""

import sys

from velmora.commands._shared import table, terminal_safe

# Adapter module under velmora.backends -> its class; also the order of the report.
ADAPTER_CLASSES = {
    "ollama": "OllamaBackend",
    "lmstudio": "LMStudioBackend",
    "vllm": "VLLMBackend",
    "remote": "RemoteBackend",
    "huggingface": "HuggingFaceBackend",
}
SCHEMA_VERSION = 1


def register(sub) -> None:
    parser = sub.add_parser(
        "backends",
        help="detect the inference backends (Ollama, LM Studio, vLLM, remote API, transformers)",
        description="Ask every backend adapter whether its backend is there, at its default address.",
    )
    parser.add_argument("--json", action="store_true", help="print the detected records as one JSON document")
    parser.set_defaults(run=run)


def adapter_class(name: str):
    """The adapter class of a backend, imported now (ImportError when the module is not there)."""
    import importlib

    return getattr(importlib.import_module(f"velmora.backends.{name}"), ADAPTER_CLASSES[name])


def one_line(text: str) -> str:
    """Outside text for one line of a report: control characters escaped, lines and runs of
    blanks joined into single blanks."""
    return " ".join(terminal_safe(text).split())


def detect(name: str):
    """The BackendInfo of one backend and, when its detection failed, the reason (the record then
    says unavailable): one adapter's failure must not hide the others."""
    from velmora.backends.base import BackendInfo

    try:
        cls = adapter_class(name)
    except ImportError as error:
        return BackendInfo(name=name, details=f"adapter not installed ({error})"), ""
    try:
        return cls().detect(), ""
    except Exception as error:  # outside tools and servers can fail in any way; the row says how
        return BackendInfo(name=name), f"{type(error).__name__}: {error}"


def run(args) -> int:
    import dataclasses
    import json

    progress = sys.stderr.isatty() and not args.json
    found = []
    for name in ADAPTER_CLASSES:
        if progress:
            print(f"\rdetecting {name}...\x1b[K", end="", file=sys.stderr, flush=True)
        found.append(detect(name))
    if progress:
        print("\r\x1b[K", end="", file=sys.stderr, flush=True)
    if args.json:
        records = [{**dataclasses.asdict(info), "error": error or None} for info, error in found]
        print(json.dumps({"schema_version": SCHEMA_VERSION, "backends": records}, indent=2))
        return 0
    rows = [
        (
            one_line(str(info.name)),
            "error" if error else ("yes" if info.available else "no"),
            one_line(str(info.version)),
            one_line(error or str(info.details)),
        )
        for info, error in found
    ]
    print(table(("BACKEND", "AVAILABLE", "VERSION", "DETAILS"), rows))
    return 0
