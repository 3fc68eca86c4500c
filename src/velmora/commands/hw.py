"""velmora hw: the hardware report."""


def register(sub) -> None:
    parser = sub.add_parser("hw", help="show the detected hardware")
    parser.set_defaults(run=run)


def run(args) -> int:
    from velmora.engine.hardware import detect_hardware, print_hardware

    print_hardware(detect_hardware())
    return 0
