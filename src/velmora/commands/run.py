"""velmora run: detect the hardware, plan for the model, load it through llama.cpp and answer a
prompt, then show what the reply cost (tokens, timings, memory, finish reason, seed)."""

import contextlib
import io
import re
import sys
from typing import Any, List, Optional

from velmora.commands import _benchstore, _json
from velmora.commands._args import real, whole
from velmora.commands._shared import fail, model_or_bundled, offload_note, terminal_safe, usage_error
from velmora.commands._stats import stats_line
from velmora.commands.info import ModelFileError, read_model
from velmora.engine.measure import MAX_SEED, ContextOverflowError

DEFAULT_CONTEXT = 4096
# Engine log lines that say what went wrong; on a failure the last of them are shown.
_RELEVANT = re.compile(r"error|fail|invalid|unable|cannot|could not|not supported|unknown", re.IGNORECASE)
LOG_LINES_SHOWN = 3


def register(sub) -> None:
    parser = sub.add_parser(
        "run",
        help="answer one prompt with a local GGUF model",
        description="Plan how to run a GGUF model on this machine, load it and answer one chat prompt, "
        "then print the reply's statistics. Without MODEL the installed SmolLM2-135M-Instruct model is used, "
        "or else the bundled tiny test model (untrained: its answers are meaningless text).",
    )
    parser.add_argument("model", nargs="?", default="", metavar="MODEL.gguf", help="the GGUF model file")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("-p", "--prompt", help="the user message ('-' reads it from standard input)")
    source.add_argument("-f", "--file", metavar="FILE", help="read the user message from FILE")
    parser.add_argument("--system", metavar="TEXT", help="a system message sent before the prompt")
    parser.add_argument("--stream", action="store_true", help="print the reply piece by piece as it is generated")
    parser.add_argument("--max-tokens", type=whole(1), default=256, metavar="N",
                        help="most tokens to generate (256; at most what the context leaves)")
    parser.add_argument("--temperature", type=real(0, 100), default=0.7, metavar="T",
                        help="sampling temperature (0.7; 0 always picks the likeliest token)")
    parser.add_argument("--top-p", type=real(0, 1, above_minimum=True), default=0.95, metavar="P",
                        help="sample from the likeliest tokens that make up P of the probability (0.95)")
    parser.add_argument("--top-k", type=whole(0), default=40, metavar="K",
                        help="sample from the K likeliest tokens (40; 0 means all)")
    parser.add_argument("--repeat-penalty", type=real(0, 100, above_minimum=True), default=1.0, metavar="R",
                        help="penalty for repeating recent tokens (1.0: none)")
    parser.add_argument("--stop", action="append", default=[], metavar="TEXT",
                        help="stop the reply at TEXT (repeatable)")
    parser.add_argument("--seed", type=whole(0, MAX_SEED), metavar="N",
                        help="sampling seed (random by default; printed with the statistics)")
    parser.add_argument("--context", type=whole(1), default=DEFAULT_CONTEXT, metavar="N",
                        help=f"context length to plan for ({DEFAULT_CONTEXT}, at most the model's own)")
    parser.add_argument("--engine-log", action="store_true", help="show llama.cpp's own log (kept back otherwise)")
    parser.add_argument("--json", action="store_true", help="print the reply and its statistics as one JSON document")
    parser.set_defaults(run=run)


def read_prompt(args) -> Optional[str]:
    """The user message from -p, -f or standard input; None when there is none."""
    if args.file is not None:
        with open(args.file, encoding="utf-8", errors="replace") as file:
            return file.read()
    if args.prompt == "-" or (args.prompt is None and not sys.stdin.isatty()):
        return sys.stdin.buffer.read().decode("utf-8", "replace")
    return args.prompt


def run(args) -> int:
    if any(not stop for stop in args.stop):
        return usage_error("argument --stop: an empty stop text would end every reply at once")
    try:
        prompt = read_prompt(args)
    except OSError as error:
        return fail(f"cannot read {error.filename or args.file}: {error.strerror or error}")
    if prompt is None or not prompt.strip():
        return usage_error("no prompt: give one with -p TEXT, -f FILE or on standard input")
    path = model_or_bundled(args.model)
    out = io.StringIO() if args.json else sys.stdout
    # Loading verbosely makes llama.cpp log pages to stderr; that log is kept back and shown
    # only when asked for (or its last relevant lines, on a failure).
    engine_log = io.StringIO()
    with contextlib.redirect_stderr(sys.stderr if args.engine_log else engine_log):
        try:
            with contextlib.redirect_stdout(out):
                reply, plan = generate(args, path, prompt)
            failure = ""
        except KeyboardInterrupt:
            # Ended here, inside the log's redirection: the engine is freed with this exception,
            # and its closing lines go to the log kept back.
            if args.stream and not args.json:
                sys.stdout.write("\n")  # end the reply's line
            return 130
        except (ModelFileError, ContextOverflowError) as error:
            failure = str(error) if isinstance(error, ModelFileError) else f"{path}: {error}"
        except (OSError, ValueError, ImportError) as error:
            failure = f"{path}: {error}{log_tail(engine_log.getvalue())}"
    if failure:
        return fail(failure)
    if args.json:
        _json.emit("run", model=path, plan=plan, reply=reply)
    return 0


def generate(args, path: str, prompt: str):
    """Plans, loads and answers; the Reply and the plan. Reports go to stdout as they happen."""
    from velmora.engine.backend import VelmoraBackend
    from velmora.engine.hardware import detect_hardware
    from velmora.engine.measure import Sampling, measured_chat, timed_load
    from velmora.engine.planner import plan_inference, print_plan

    spec, _ = read_model(path)
    hw = detect_hardware()
    context = min(args.context, spec.context_length) if spec.context_length > 0 else args.context
    plan = plan_inference(spec, hw, context)
    print_plan(plan, spec)
    note = offload_note(plan)
    if note:
        print(note)
    print(_benchstore.measured_line(path) + "\n")
    backend = VelmoraBackend(path, plan, hw, spec)
    try:
        load_s = timed_load(backend, verbose=not args.json)
        sampling = Sampling(max_tokens=min(args.max_tokens, plan.max_context), temperature=args.temperature,
                            top_p=args.top_p, top_k=args.top_k, repeat_penalty=args.repeat_penalty,
                            stop=args.stop, seed=args.seed)
        streamed = args.stream and not args.json
        reply = measured_chat(backend, messages(args.system, prompt), sampling,
                              on_piece=show_piece if streamed else None, load_s=load_s)
        if not args.json:
            print("" if streamed else terminal_safe(reply.text))
            print(stats_line(reply.stats))
    finally:
        del backend  # the engine's closing lines belong to its log too
    return reply, plan


def messages(system: Optional[str], prompt: str) -> List[Any]:
    system_message = [{"role": "system", "content": system}] if system else []
    return system_message + [{"role": "user", "content": prompt}]


def show_piece(piece: str) -> None:
    sys.stdout.write(terminal_safe(piece))
    sys.stdout.flush()


def log_tail(log: str) -> str:
    """The last lines of the engine's log that say what went wrong, to close an error line."""
    relevant = [line.strip() for line in log.splitlines() if _RELEVANT.search(line)]
    if not relevant:
        return ""
    return " (engine: " + terminal_safe(" | ".join(relevant[-LOG_LINES_SHOWN:])).replace("\n", " ") + ")"
