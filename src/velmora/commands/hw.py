"""velmora hw: the hardware report."""

from velmora.commands import _json
from velmora.commands._shared import fail


def register(sub) -> None:
    parser = sub.add_parser("hw", help="show the detected hardware")
    parser.add_argument("--json", action="store_true", help="print the HardwareProfile as one JSON document")
    parser.set_defaults(run=run)


def run(args) -> int:
    from velmora.engine.hardware import print_hardware

    hw = detect_or_fail()
    if hw is None:
        return 1
    if args.json:
        _json.emit("hw", hardware=hw)
    else:
        print_hardware(hw)
    return 0


def detect_or_fail():
    """The HardwareProfile, or None after a one-line error when the GPU query tool is
    there but cannot be started (not executable, for example)."""
    from velmora.engine.hardware import detect_hardware

    try:
        return detect_hardware()
    except OSError as error:
        fail(f"cannot run the GPU query tool {error.filename or ''}: {error.strerror or error}")
        return None
