"""Remote header reading and pulling over loopback, against baselines measured in the same run
on the same stand-in servers (tests/hub_standin.py):

- remote info: bytes transferred against the header's own size H (the floor), and the time
  against reading the same header from the local file;
- pull: a whole download (resume bookkeeping, SHA-256, progress, rename) against copying the
  same file over the same connection with urllib and shutil.copyfileobj, and against a local
  shutil.copyfile.

    PYTHONPATH=src .venv/bin/python bench/bench_remote.py [--tokens 128000] [--size-mb 200]
"""

import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from gguf_model import Q8_0, llama_tensors, write_model  # noqa: E402
from gguf_writer import model_records, tokenizer_records  # noqa: E402
from hub_standin import Storage  # noqa: E402
from timing import best_of  # noqa: E402
from velmora.commands._remote import read_remote_model  # noqa: E402
from velmora.commands.pull import download  # noqa: E402
from velmora.engine.reader import read_gguf_header  # noqa: E402


def interleaved(fns, rounds):
    """Best time of each function, the functions taking turns in every round (so page-cache
    writeback and other load fall on all of them alike)."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", type=int, default=128000)
    parser.add_argument("--merges", type=int, default=280000)
    parser.add_argument("--size-mb", type=int, default=200, help="size of the pulled file")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        storage = Storage()
        try:
            # A header dominated by its tokenizer, as real ones are; the tensor data is a hole.
            records = model_records(block_count=32) + tokenizer_records(args.tokens, args.merges)
            header_size, total = write_model(tmp / "header.gguf", records, llama_tensors(32, 4096, args.tokens))
            storage.add("header.gguf", tmp / "header.gguf", hashed=False)
            url = f"{storage.url}/files/header.gguf"
            before = storage.log.bytes_sent
            remote = read_remote_model(url)
            sent = storage.log.bytes_sent - before
            remote_time = best_of(lambda: read_remote_model(url), args.rounds)
            local_time = best_of(lambda: read_gguf_header(str(tmp / "header.gguf")), args.rounds)
            print(f"remote info: header H = {header_size:,} bytes of a {total / 2**30:.1f} GiB file; "
                  f"transferred {sent:,} bytes in {remote.requests} range requests "
                  f"(H + {sent - header_size:,}, {sent / header_size:.3f} H)")
            print(f"  time: remote {remote_time * 1000:.1f} ms, local read_gguf_header "
                  f"{local_time * 1000:.1f} ms (ratio {remote_time / local_time:.1f})")

            # A file with real bytes (random, so nothing is cheaper than it should be).
            pulled = tmp / "pulled.bin"
            with open(pulled, "wb") as f:
                for _ in range(args.size_mb):
                    f.write(os.urandom(1 << 20))
            served = storage.add("pulled.bin", pulled)
            url = f"{storage.url}/files/pulled.bin"
            size = pulled.stat().st_size

            def pull_once():
                target = tmp / "out" / "pulled.bin"
                target.unlink(missing_ok=True)
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                    assert download(url, target, served.sha256, size) == 0

            def http_copy():
                with urllib.request.urlopen(url) as response, open(tmp / "copy.bin", "wb") as out:
                    shutil.copyfileobj(response, out, 1 << 20)

            def local_copy():
                shutil.copyfile(pulled, tmp / "local.bin")

            pull_time, http_time, local_time = interleaved([pull_once, http_copy, local_copy], args.rounds)
            mb = size / 2**20
            print(f"pull of {mb:,.0f} MB over loopback: {pull_time:.2f} s ({mb / pull_time:,.0f} MB/s)")
            print(f"  HTTP copy on the same server: {http_time:.2f} s ({mb / http_time:,.0f} MB/s); "
                  f"pull / HTTP copy = {pull_time / http_time:.2f}")
            print(f"  local shutil.copyfile: {local_time:.2f} s; pull / local copy = {pull_time / local_time:.2f}")
        finally:
            storage.close()


if __name__ == "__main__":
    main()
