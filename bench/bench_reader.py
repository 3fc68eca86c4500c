"""Speed of read_gguf_metadata on a tokenizer-heavy GGUF file, against two baselines measured
in the same run: the gguf package's GGUFReader on the same file, and a plain sequential read
of the same metadata bytes in Python (1 MiB chunks, open included) as the floor.

    PYTHONPATH=src .venv/bin/python bench/bench_reader.py [--tokens 128000] [--merges 280000]
"""

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from gguf_writer import model_records, tokenizer_records, write_gguf  # noqa: E402
from velmora.engine.reader import read_gguf_metadata  # noqa: E402
from timing import best_of  # noqa: E402

CHUNK = 1 << 20


def plain_read(path, n_bytes):
    with open(path, "rb") as f:
        left = n_bytes
        while left > 0:
            left -= len(f.read(min(CHUNK, left)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", type=int, default=128_000)
    parser.add_argument("--merges", type=int, default=280_000)
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        records = [*model_records(name="bench"), *tokenizer_records(args.tokens, args.merges)]
        path = write_gguf(Path(tmp) / "tokenizer-heavy.gguf", records)
        size = path.stat().st_size  # no tensors: the whole file is metadata
        meta = read_gguf_metadata(str(path))
        assert meta["llama.block_count"] == 32 and "tokenizer.ggml.tokens" not in meta

        ours = best_of(lambda: read_gguf_metadata(str(path)), args.repeat)
        floor = best_of(lambda: plain_read(path, size), args.repeat)
        try:
            from gguf import GGUFReader
        except ImportError:
            GGUFReader = None
        theirs = best_of(lambda: GGUFReader(str(path)), 2) if GGUFReader else None

    print(f"file: {args.tokens} tokens, {args.merges} merges, {size / 2**20:.1f} MiB of metadata")
    print(f"read_gguf_metadata:          {ours * 1e3:9.2f} ms")
    print(f"plain read, 1 MiB chunks:    {floor * 1e3:9.2f} ms   read_gguf_metadata / plain read = {ours / floor:.2f}x")
    if theirs is not None:
        print(f"gguf.GGUFReader:             {theirs * 1e3:9.2f} ms   GGUFReader / read_gguf_metadata = {theirs / ours:.0f}x")
    else:
        print("gguf.GGUFReader:             not installed")


if __name__ == "__main__":
    main()
