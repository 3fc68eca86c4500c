"""Argument types shared by the commands: numbers checked against their range (a number out
of range is a usage error, reported in the one-line form)."""

import argparse
import math
from typing import Callable, Optional


def whole(minimum: int, maximum: Optional[int] = None) -> Callable[[str], int]:
    """A whole number of at least `minimum` (and at most `maximum` when given)."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum or (maximum is not None and value > maximum):
            bounds = f"from {minimum} to {maximum}" if maximum is not None else f"of at least {minimum}"
            raise argparse.ArgumentTypeError(f"must be a whole number {bounds}, not {text}")
        return value

    return parse


def real(minimum: float, maximum: float, above_minimum: bool = False) -> Callable[[str], float]:
    """A finite number from `minimum` (excluded when `above_minimum`) to `maximum`."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        low_ok = value > minimum if above_minimum else value >= minimum
        if not (math.isfinite(value) and low_ok and value <= maximum):
            low = f"above {minimum:g}" if above_minimum else f"from {minimum:g}"
            raise argparse.ArgumentTypeError(f"must be a number {low} to {maximum:g}, not {text}")
        return value

    return parse
