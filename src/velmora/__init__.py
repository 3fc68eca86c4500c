"""Velmora: run large language models on your own machine."""

__version__ = "0.9.0"
