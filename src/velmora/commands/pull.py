"""velmora pull: pick a GGUF file of a hub repository (or take an address), check that it fits
this machine from its header alone, then download it resumably and verified."""

import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import sys
import time
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any, List, Optional

from velmora.commands._fit import add_machine_options, machine, plan_fits
from velmora.commands._remote import (
    RemoteError, content_range, file_name_of, http_failure, hub_address, hub_file_url, is_remote, open_url,
    read_remote_model, remote_url, strong_etag,
)
from velmora.commands._shared import fail, terminal_safe

MODELS_DIR = Path("~/.cache/velmora/models")
PARTIAL_SUFFIX = ".partial"
# Beside the .partial file: the validator (entity tag or date) of the bytes it holds.
VALIDATOR_SUFFIX = ".partial.validator"
CHUNK = 1 << 20
DEFAULT_CONTEXT = 4096
RAM_RESERVE_MB = 4096  # what the planner keeps back for the system
_REPO = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$")
_SHA256 = re.compile(r"[0-9a-f]{64}$")
# Quantisation names as they appear in file names, longest first so Q4_K_M wins over Q4_K.
_QUANTS = sorted((
    "F32", "F16", "BF16", "Q8_0", "Q6_K", "Q5_K_M", "Q5_K_S", "Q5_K", "Q5_1", "Q5_0", "Q4_K_M", "Q4_K_S",
    "Q4_K_XL", "Q4_K", "Q4_1", "Q4_0", "Q3_K_XL", "Q3_K_L", "Q3_K_M", "Q3_K_S", "Q2_K_XL", "Q2_K_L", "Q2_K_S",
    "Q2_K", "IQ4_XS", "IQ4_NL", "IQ3_M", "IQ3_S", "IQ3_XS", "IQ3_XXS", "IQ2_M", "IQ2_S", "IQ2_XS", "IQ2_XXS",
    "IQ1_M", "IQ1_S", "TQ1_0", "TQ2_0", "MXFP4",
), key=len, reverse=True)


def register(sub) -> None:
    parser = sub.add_parser(
        "pull", help="download a GGUF model that fits this machine",
        description="Download a GGUF file of a hub repository (ORG/REPO) or from an address. The file's "
                    "header is read first (a few range requests) and the model is planned on this machine; "
                    "one that does not fit is not downloaded unless --force is given. Downloads resume.")
    parser.add_argument("source", metavar="ORG/REPO|URL", help="a hub repository, an HTTP(S) address or hub:ORG/REPO/FILE")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--file", metavar="NAME", help="the repository's file to download")
    choice.add_argument("--quant", metavar="Q", help="the quantisation to download, such as Q4_K_M")
    parser.add_argument("--force", action="store_true", help="download even when the model does not fit")
    parser.add_argument("--context", type=int, default=DEFAULT_CONTEXT, metavar="N",
                        help=f"context length to plan for ({DEFAULT_CONTEXT})")
    parser.add_argument("--sha256", metavar="HEX", help="the file's expected SHA-256 (the hub's is used when it gives one)")
    add_machine_options(parser)
    parser.set_defaults(run=run)


class PullError(Exception):
    """A pull that cannot go on, with a message for the user."""


@dataclass
class Candidate:
    """One GGUF file of a listing."""

    name: str  # as the listing gives it, a path inside the repository
    size: Optional[int]
    sha256: Optional[str]
    url: str

    @property
    def quant(self) -> str:
        return quant_of(self.name)


def quant_of(file_name: str) -> str:
    """The quantisation a file name states ("" when none)."""
    upper = os.path.basename(file_name).upper()
    for quant in _QUANTS:
        if re.search(rf"(?<![A-Z0-9]){quant}(?![A-Z0-9])", upper):
            return quant
    return ""


def models_dir() -> Path:
    return MODELS_DIR.expanduser()


def destination(name: str, folder: Path) -> Path:
    """Where a listed file goes: its path inside the repository, below the models folder.
    Names that are absolute, climb with "..", or otherwise leave the folder are refused."""
    parts = name.replace("\\", "/").split("/")
    if (not name or "\0" in name or name.startswith(("/", "\\")) or re.match(r"[A-Za-z]:", name)
            or any(part in ("", ".", "..") for part in parts)):
        raise PullError(f"refusing the file name {name!r} from the listing: it would leave the models folder")
    if "\\" in name:
        raise PullError(f"refusing the file name {name!r} from the listing: it holds a backslash")
    target = folder.joinpath(*parts)
    if os.path.commonpath([os.path.realpath(target), os.path.realpath(folder)]) != os.path.realpath(folder):
        raise PullError(f"refusing the file name {name!r} from the listing: it would leave the models folder")
    return target


def list_repository(repo: str) -> List[Candidate]:
    """The GGUF files of a hub repository, from its model-info endpoint."""
    url = f"{hub_address()}/api/models/{repo}?blobs=true"
    with open_url(url) as response:
        if response.status != 200:
            raise http_failure(url, response)
        try:
            info = json.loads(response.read())
            siblings = info["siblings"]
        except (ValueError, KeyError, TypeError) as error:
            raise PullError(f"{url}: not a model listing ({error})") from error
    candidates = []
    for sibling in siblings if isinstance(siblings, list) else []:
        name = sibling.get("rfilename") if isinstance(sibling, dict) else None
        if not isinstance(name, str) or not name.lower().endswith(".gguf"):
            continue
        lfs = sibling.get("lfs") if isinstance(sibling.get("lfs"), dict) else {}
        size = lfs.get("size", sibling.get("size"))
        sha = lfs.get("sha256")
        candidates.append(Candidate(
            name, size if isinstance(size, int) else None,
            sha.lower() if isinstance(sha, str) and _SHA256.match(sha.lower()) else None,
            hub_file_url(repo, name)))
    return candidates


def choose(candidates: List[Candidate], args, hw) -> List[Candidate]:
    """The files to consider, in order: the one named, the one of the quantisation asked for,
    or every file from the largest down (the first that fits wins)."""
    if args.file:
        chosen = [c for c in candidates if args.file in (c.name, os.path.basename(c.name))]
        if not chosen:
            raise PullError(f"the repository has no GGUF file named {args.file!r}; it has: " + _names(candidates))
        return chosen[:1]
    if args.quant:
        chosen = [c for c in candidates if c.quant == args.quant.upper()]
        if not chosen:
            raise PullError(f"the repository has no {args.quant} file; it has: " + _names(candidates))
        if len(chosen) > 1:
            raise PullError(f"several {args.quant} files; pick one with --file: " + _names(chosen))
        return chosen
    # Weights alone beyond the RAM budget cannot fit; the rest are planned from their headers.
    ram_budget = hw.ram_mb - RAM_RESERVE_MB
    ordered = sorted(candidates, key=lambda c: c.size or 0, reverse=True)
    likely = [c for c in ordered if c.size is None or c.size / 1048576 < ram_budget]
    return likely or ordered[-1:]


def _names(candidates: List[Candidate]) -> str:
    return ", ".join(terminal_safe(c.name) for c in candidates) or "none"


def run(args) -> int:
    try:
        return pull(args)
    except (PullError, RemoteError) as error:
        return fail(terminal_safe(str(error)))


def pull(args) -> int:
    from velmora.engine.planner import plan_inference, print_plan

    if args.context <= 0:
        return fail("--context must be a positive number of tokens")
    if args.sha256 and not _SHA256.match(args.sha256.lower()):
        return fail("--sha256 takes 64 hexadecimal digits")
    hw = machine(args)
    if hw is None:
        return 1
    if is_remote(args.source):
        url = remote_url(args.source)
        candidates = [Candidate(file_name_of(url), None, None, url)]
        destination(candidates[0].name, models_dir())  # a path in the address is no path here
    elif _REPO.match(args.source):
        candidates = list_repository(args.source)
        if not candidates:
            raise PullError(f"{args.source} has no GGUF files")
        candidates = choose(candidates, args, hw)
    else:
        return fail(f"{terminal_safe(args.source)!r} is neither ORG/REPO nor an HTTP(S) address")

    for candidate in candidates:
        target = destination(candidate.name, models_dir())
        remote = read_remote_model(candidate.url)
        try:
            plan = plan_inference(remote.spec, hw, min(args.context, remote.spec.context_length or args.context))
        except (ValueError, TypeError, OverflowError) as error:  # no layers, a text where a figure belongs
            raise PullError(f"{candidate.name}: cannot plan this model: {error}") from error
        fits = plan_fits(plan)
        if fits or candidate is candidates[-1]:
            break
        print(f"{terminal_safe(candidate.name)} does not fit this machine; trying a smaller file.")
    print_plan(plan, remote.spec)
    if not fits and not args.force:
        return fail(f"{terminal_safe(candidate.name)} does not fit this machine ({remote.spec.file_size_mb:,} MB "
                    f"of weights, {hw.ram_mb - RAM_RESERVE_MB:,} MB of RAM to use); --force downloads it anyway")
    if target.exists():
        print(f"Already downloaded: {terminal_safe(str(target))}")
        return 0
    expected = (args.sha256 or candidate.sha256 or "").lower() or None
    return download(candidate.url, target, expected, candidate.size or remote.size)


def download(url: str, target: Path, sha256: Optional[str], size: int) -> int:
    """Downloads into target + ".partial", resuming what an earlier run left there; checks
    the length and SHA-256, then renames into place. Ctrl-C keeps the partial file."""
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(target.name + PARTIAL_SUFFIX)
    validator_file = target.with_name(target.name + VALIDATOR_SUFFIX)
    have, validator = _resumable(partial, validator_file)
    headers = {"Range": f"bytes={have}-", "If-Range": validator} if have else {}
    response = open_url(url, headers)
    with response:
        if response.status == 416 and have:
            _discard(partial, validator_file)  # asked past the end: the partial file is not this file
            return download(url, target, sha256, size)
        if response.status == 206 and have:
            span = content_range(response, url)
            if span.start != have or span.total is None:
                raise PullError(f"{url}: asked to resume at byte {have}, the server answered with {span.start}")
            total = span.total
            print(f"Resuming at {have:,} of {total:,} bytes.")
        elif response.status == 200:
            have, total = 0, _length(response, url)
        else:
            raise http_failure(url, response)
        if total != size:
            raise PullError(f"{url}: the server's size ({total:,} bytes) is not the expected {size:,}")
        free = shutil.disk_usage(target.parent).free
        if total - have > free:
            raise PullError(f"{total - have:,} more bytes do not fit the {free:,} free in {target.parent}")
        validator_file.write_text(strong_etag(response) or response.headers.get("Last-Modified") or "")
        digest = BackgroundHash(_hash_of(partial, have))
        progress = Progress(total, have)
        try:
            with open(partial, "ab" if have else "wb") as out:
                while True:
                    chunk = response.read(CHUNK)
                    if not chunk:
                        break
                    out.write(chunk)
                    digest.update(chunk)
                    progress.advance(len(chunk))
        except KeyboardInterrupt:
            progress.finish()
            print(f"Interrupted: {partial.stat().st_size:,} of {total:,} bytes kept in "
                  f"{terminal_safe(str(partial))}; run the same command again to resume.", file=sys.stderr)
            return 130
        except (OSError, http.client.HTTPException) as error:  # the connection broke, the disk filled
            progress.finish()
            raise PullError(f"the download stopped after {partial.stat().st_size:,} of {total:,} bytes ({error}); "
                            "run the same command again to resume") from error
        finally:
            sha = digest.hexdigest()
        progress.finish()
    got = partial.stat().st_size
    if got != total:
        raise PullError(f"{url}: the connection ended after {got:,} of {total:,} bytes; "
                        "run the same command again to resume")
    if sha256 and sha != sha256:
        _discard(partial, validator_file)
        raise PullError(f"the download's SHA-256 is {sha}, not the expected {sha256}; it was discarded")
    os.replace(partial, target)
    validator_file.unlink(missing_ok=True)
    print(f"Saved {terminal_safe(str(target))}" + (" (SHA-256 checked)" if sha256 else ""))
    return 0


def _resumable(partial: Path, validator_file: Path):
    """(bytes kept, validator) of an earlier run's partial file; (0, "") when there is none
    or nothing tells whether the file on the server is still the same."""
    try:
        have, validator = partial.stat().st_size, validator_file.read_text().strip()
    except OSError:
        return 0, ""
    if not validator or have == 0:
        return 0, ""
    return have, validator


def _discard(partial: Path, validator_file: Path) -> None:
    partial.unlink(missing_ok=True)
    validator_file.unlink(missing_ok=True)


def _length(response, url: str) -> int:
    length = response.headers.get("Content-Length", "")
    if not length.isdigit():
        raise PullError(f"{url}: the server did not say how large the file is")
    return int(length)


def _hash_of(path: Path, length: int) -> Any:
    """A SHA-256 over the first `length` bytes already on disk."""
    digest = hashlib.sha256()
    if length:
        with open(path, "rb") as f:
            while length > 0:
                block = f.read(min(CHUNK, length))
                if not block:
                    break
                digest.update(block)
                length -= len(block)
    return digest


class BackgroundHash:
    """A hash fed on a worker thread, one chunk behind the download: hashlib lets go of the
    interpreter lock for large updates, so hashing overlaps the network and the disk."""

    def __init__(self, digest: Any) -> None:
        self._digest = digest
        self._worker = ThreadPoolExecutor(1)
        self._pending: Optional[Future] = None

    def update(self, chunk: bytes) -> None:
        self._wait()
        self._pending = self._worker.submit(self._digest.update, chunk)

    def _wait(self) -> None:
        if self._pending is not None:
            self._pending.result()
            self._pending = None

    def hexdigest(self) -> str:
        self._wait()
        self._worker.shutdown()
        return self._digest.hexdigest()


class Progress:
    """Download progress on stderr: a bar redrawn in place on a terminal (bytes, rate, time
    left), a plain line per tenth otherwise."""

    def __init__(self, total: int, done: int, stream=None) -> None:
        self.stream = stream or sys.stderr
        self.live = self.stream.isatty()
        self.total, self.done, self.start_done = total, done, done
        self.started = self.last_draw = time.monotonic()
        self.last_tenth = done * 10 // total if total else 10

    def advance(self, count: int) -> None:
        self.done += count
        now = time.monotonic()
        if self.live:
            if now - self.last_draw >= 0.1 and self.done < self.total:  # finish() draws the last one
                self.last_draw = now
                self.stream.write("\r" + self.line(now))
                self.stream.flush()
        elif self.total and self.done * 10 // self.total > self.last_tenth:
            self.last_tenth = self.done * 10 // self.total
            self.stream.write(self.line(now) + "\n")
            self.stream.flush()

    def line(self, now: float) -> str:
        fraction = self.done / self.total if self.total else 1.0
        rate = (self.done - self.start_done) / max(now - self.started, 1e-6)
        left = (self.total - self.done) / rate if rate > 0 else 0
        bar = "#" * int(fraction * 30)
        return (f"  {fraction * 100:5.1f}% [{bar:<30}] {self.done / 1048576:,.1f} of {self.total / 1048576:,.1f} MB"
                f"  {rate / 1048576:,.1f} MB/s  {int(left) // 60}:{int(left) % 60:02d} left")

    def finish(self) -> None:
        if self.live:
            self.stream.write("\r" + self.line(time.monotonic()) + "\n")
            self.stream.flush()
