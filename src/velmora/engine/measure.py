"""Measured generation: chat replies and engine speed runs through a VelmoraBackend's engine,
with the figures that tell how they went (tokens, timings, memory, finish reason, seed).

The contract's methods of VelmoraBackend return what they always did; a host that wants the
figures calls these functions with the same backend instead.
"""

import importlib
import random
import re
import resource
import statistics
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Generator, Iterator, List, Optional, Sequence, Tuple

# Seeds the engine takes: 32-bit, 0xFFFFFFFF meaning "pick one at random" to llama.cpp.
MAX_SEED = 2**32 - 2


@dataclass
class Sampling:
    """How a reply is sampled. A seed of None picks one at random (reported in the stats)."""

    max_tokens: int = 512
    temperature: float = 0.7
    top_p: float = 0.95
    top_k: int = 40
    repeat_penalty: float = 1.0
    stop: List[str] = field(default_factory=list)
    seed: Optional[int] = None


@dataclass
class ReplyStats:
    """What one reply cost: tokens, seconds, tokens per second, memory, why it ended."""

    prompt_tokens: int
    generated_tokens: int
    time_to_first_token_s: float
    prompt_tps: float
    generation_tps: float
    load_s: float
    peak_rss_mb: float
    finish_reason: str
    seed: int


@dataclass
class Reply:
    text: str
    stats: ReplyStats


class ContextOverflowError(ValueError):
    """A prompt with more tokens than the context holds; refused before any token is generated."""

    def __init__(self, prompt_tokens: int, context: int) -> None:
        super().__init__(f"prompt has {prompt_tokens} tokens; the context holds {context}")
        self.prompt_tokens = prompt_tokens
        self.context = context


# The engine's own refusal of a prompt longer than its context window.
_ENGINE_OVERFLOW = re.compile(r"Requested tokens \((\d+)\) exceed context window of (\d+)")


def peak_rss_mb() -> float:
    """This process's peak resident memory so far, in MB."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / 1048576 if sys.platform == "darwin" else peak / 1024  # bytes on macOS, kB elsewhere


def timed_load(backend: Any, verbose: bool = True) -> float:
    """Loads the backend's engine (backend.load); the seconds it took."""
    start = time.perf_counter()
    backend.load(verbose)
    return time.perf_counter() - start


class _TokenClock:
    """Stands in for the engine's token generator during one reply: notes the prompt's size,
    how much of it the engine already held, and when each token came out."""

    def __init__(self, llm: Any) -> None:
        self._llm = llm
        self._generate = llm.generate
        self.prompt_tokens = 0
        self.evaluated_prompt_tokens = 0
        self.started = 0.0
        self.first = 0.0
        self.last = 0.0
        self.count = 0
        self.last_token = -1

    def __call__(self, tokens: Sequence[int], *args: Any, **kwargs: Any) -> Iterator[int]:
        self.prompt_tokens = len(tokens)
        # The engine checks a prompt against the window llama.cpp reports, which may be larger
        # than the token buffer the binding keeps; a prompt past that buffer would fail inside it.
        context = min(self._llm.n_ctx(), len(self._llm.input_ids))
        if len(tokens) >= context:
            raise ContextOverflowError(len(tokens), context)
        held = self._llm.longest_token_prefix(self._llm._input_ids.tolist(), tokens)
        self.evaluated_prompt_tokens = max(1, len(tokens) - held)
        self.started = time.perf_counter()
        for token in self._generate(tokens, *args, **kwargs):
            now = time.perf_counter()
            if not self.count:
                self.first = now
            self.last = now
            self.count += 1
            self.last_token = token
            yield token

    def ended_on_end_of_generation(self) -> bool:
        llama_cpp = importlib.import_module("llama_cpp")
        return self.count > 0 and bool(llama_cpp.llama_vocab_is_eog(self._llm._model.vocab, self.last_token))


def measured_stream(backend: Any, messages: List[Dict[str, str]], sampling: Optional[Sampling] = None,
                    load_s: Optional[float] = None) -> Generator[str, None, Reply]:
    """The pieces of one chat reply from the backend's engine as they are generated; the
    generator's return value is the Reply with its statistics. The engine is loaded first
    (with its loading lines) when it is not; `load_s` is the load time to report (measured
    here when this call loads the engine). A prompt that does not fit the context raises
    ContextOverflowError before generation. Closing the generator ends the reply at once."""
    sampling = sampling or Sampling()
    if backend._llm is None:
        load_s = timed_load(backend)
    llm = backend._llm
    seed = sampling.seed if sampling.seed is not None else random.SystemRandom().randint(0, MAX_SEED)
    clock = _TokenClock(llm)
    llm.generate = clock  # the engine calls self.generate: this instance uses the clock
    pieces: List[str] = []
    finish_reason = ""
    started = time.perf_counter()
    chunks = None
    try:
        chunks = llm.create_chat_completion(
            messages=messages, max_tokens=sampling.max_tokens, temperature=sampling.temperature,
            top_p=sampling.top_p, top_k=sampling.top_k, repeat_penalty=sampling.repeat_penalty,
            stop=list(sampling.stop), seed=seed, stream=True)
        for piece, reason in _pieces(chunks):
            if piece:
                pieces.append(piece)
                yield piece
            finish_reason = reason or finish_reason
    except ValueError as error:
        overflow = _ENGINE_OVERFLOW.search(str(error))
        if overflow is None:
            raise
        raise ContextOverflowError(int(overflow.group(1)), int(overflow.group(2))) from None
    finally:
        if chunks is not None:
            chunks.close()  # an interrupted reply leaves the engine at once
        del llm.generate
    prompt_s = clock.first - clock.started if clock.count else 0.0
    generation_s = clock.last - clock.first
    generated = clock.count - (1 if clock.ended_on_end_of_generation() else 0)
    stats = ReplyStats(
        prompt_tokens=clock.prompt_tokens,
        generated_tokens=generated,
        time_to_first_token_s=clock.first - started if clock.count else 0.0,
        prompt_tps=clock.evaluated_prompt_tokens / prompt_s if prompt_s > 0 else 0.0,
        generation_tps=(clock.count - 1) / generation_s if generation_s > 0 else 0.0,
        load_s=load_s or 0.0,
        peak_rss_mb=peak_rss_mb(),
        finish_reason=finish_reason,
        seed=seed,
    )
    return Reply("".join(pieces), stats)


def measured_chat(backend: Any, messages: List[Dict[str, str]], sampling: Optional[Sampling] = None,
                  on_piece: Optional[Callable[[str], None]] = None, load_s: Optional[float] = None) -> Reply:
    """One chat reply from the backend's engine with its statistics (see measured_stream);
    `on_piece` receives each piece of text as it is generated."""
    pieces = measured_stream(backend, messages, sampling, load_s)
    try:
        while True:
            try:
                piece = next(pieces)
            except StopIteration as end:
                return end.value
            if on_piece is not None:
                on_piece(piece)
    finally:
        pieces.close()  # an interrupted reply leaves the engine at once


def _pieces(chunks: Any) -> Iterator[Tuple[str, Optional[str]]]:
    """(content, finish reason) of each streamed chat chunk."""
    for chunk in chunks:
        choice = chunk["choices"][0]
        yield choice.get("delta", {}).get("content") or "", choice.get("finish_reason")


@dataclass
class EngineSpeed:
    """Prompt processing and generation speed of an engine in tokens per second: mean and
    standard deviation over the timed repetitions, and each repetition's figure."""

    prompt_tokens: int
    generated_tokens: int
    repetitions: int
    prompt_tps_mean: float
    prompt_tps_stddev: float
    generation_tps_mean: float
    generation_tps_stddev: float
    prompt_tps: List[float] = field(default_factory=list)
    generation_tps: List[float] = field(default_factory=list)


def _mean_and_stddev(values: List[float]) -> Tuple[float, float]:
    return statistics.fmean(values), statistics.stdev(values) if len(values) > 1 else 0.0


def bench_tokens(llm: Any, count: int) -> List[int]:
    """`count` ordinary tokens spread over the vocabulary (what is decoded does not change the
    speed; a fixed choice keeps runs comparable)."""
    vocabulary = llm.n_vocab()
    return [(17 + 7919 * i) % vocabulary for i in range(count)]


def prompt_seconds(llm: Any, tokens: List[int]) -> float:
    """Seconds to process `tokens` as one prompt in an empty context."""
    llm.reset()
    start = time.perf_counter()
    llm.eval(tokens)
    return time.perf_counter() - start


def generation_seconds(llm: Any, tokens: List[int]) -> float:
    """Seconds to decode `tokens` one at a time from an empty context, as generation does."""
    llm.reset()
    start = time.perf_counter()
    for token in tokens:
        llm.eval((token,))
    return time.perf_counter() - start


def bench_engine(llm: Any, prompt_tokens: int = 512, generated_tokens: int = 128, repetitions: int = 3,
                 on_step: Optional[Callable[[int], None]] = None) -> EngineSpeed:
    """Prompt and generation speed of a loaded engine: one warm-up, then `repetitions` timed
    rounds; `on_step(round)` is called before each (0 is the warm-up)."""
    prompt = bench_tokens(llm, prompt_tokens)
    generated = bench_tokens(llm, generated_tokens)
    prompt_tps: List[float] = []
    generation_tps: List[float] = []
    for round_ in range(repetitions + 1):
        if on_step is not None:
            on_step(round_)
        pp = prompt_seconds(llm, prompt) if prompt_tokens else 0.0
        tg = generation_seconds(llm, generated) if generated_tokens else 0.0
        if round_:
            prompt_tps.append(prompt_tokens / pp if pp > 0 else 0.0)
            generation_tps.append(generated_tokens / tg if tg > 0 else 0.0)
    llm.reset()
    return EngineSpeed(prompt_tokens, generated_tokens, repetitions, *_mean_and_stddev(prompt_tps),
                       *_mean_and_stddev(generation_tps), prompt_tps, generation_tps)


@dataclass
class BenchResult:
    """An engine speed run of one model file on one machine with its settings. The file is
    known by its name, size and a hash of its first MiB (the GGUF header and metadata)."""

    model_name: str
    model_file: str
    model_size_bytes: int
    header_sha256: str
    machine: str
    context: int
    threads: int
    gpu_layers: int
    date: str
    speed: EngineSpeed


HEADER_HASH_BYTES = 1 << 20


def header_sha256(path: str) -> str:
    """SHA-256 of the first MiB of a file: enough to tell model files apart without reading
    gigabytes of weights."""
    import hashlib

    with open(path, "rb") as file:
        return hashlib.sha256(file.read(HEADER_HASH_BYTES)).hexdigest()


def this_machine() -> str:
    """The machine a result was measured on: host name, architecture and logical cores."""
    import os
    import platform

    return f"{platform.node()} {platform.machine()} {os.cpu_count() or 0} cores"
