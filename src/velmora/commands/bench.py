"""velmora bench: prompt processing and generation speed of a model on this machine, kept
under the user's data folder so that plan and run can show what was measured."""

import contextlib
import io
import os
import sys
from datetime import datetime, timezone

from velmora.commands import _benchstore, _json
from velmora.commands._args import whole
from velmora.commands._shared import fail, model_or_bundled, terminal_safe
from velmora.commands.info import ModelFileError, read_model


def register(sub) -> None:
    parser = sub.add_parser(
        "bench", help="measure a model's prompt and generation speed on this machine",
        description="Process a prompt of N tokens and generate M tokens, one warm-up and R timed "
        "repetitions; print tokens per second (mean and standard deviation) and keep the result.")
    parser.add_argument("model", nargs="?", default="", metavar="MODEL.gguf",
                        help="the model file (default: the installed SmolLM2 model, else the bundled tiny one)")
    parser.add_argument("-p", "--prompt-tokens", type=whole(0, 1 << 20), default=512, metavar="N",
                        help="prompt length in tokens (512)")
    parser.add_argument("-n", "--gen-tokens", type=whole(0, 1 << 20), default=128, metavar="N",
                        help="tokens to generate (128)")
    parser.add_argument("-r", "--repetitions", type=whole(1, 1000), default=3, metavar="R",
                        help="timed repetitions after the warm-up (3)")
    parser.add_argument("--context", type=whole(1), metavar="N",
                        help="context length (default: prompt plus generated tokens)")
    parser.add_argument("-o", "--output", choices=("table", "json"), default="table", help="table (default) or json")
    parser.add_argument("--json", action="store_const", const="json", dest="output", help="same as -o json")
    parser.set_defaults(run=run)


def run(args) -> int:
    from velmora.engine.backend import VelmoraBackend
    from velmora.engine.hardware import detect_hardware
    from velmora.engine.measure import BenchResult, bench_engine, header_sha256, this_machine
    from velmora.engine.planner import plan_inference

    if args.prompt_tokens + args.gen_tokens == 0:
        return fail("nothing to measure: -p and -n are both 0")
    needed = args.prompt_tokens + args.gen_tokens
    context = args.context or needed
    if context < needed:
        return fail(f"the context of {context} tokens cannot hold {args.prompt_tokens} + {args.gen_tokens} tokens")
    path = model_or_bundled(args.model)
    engine_log = io.StringIO()
    terminal = sys.stderr  # progress goes here while the engine's log is kept back
    progress = terminal.isatty()
    try:
        with contextlib.redirect_stderr(engine_log):
            hw = detect_hardware()
            spec, _ = read_model(path)
            if spec.context_length > 0 and context > spec.context_length:
                raise ValueError(f"the model's context holds {spec.context_length} tokens, not {context}")
            plan = plan_inference(spec, hw, context)
            backend = VelmoraBackend(path, plan, hw, spec)
            backend.load(False)

            def step(round_: int) -> None:
                if progress:
                    label = "warm-up" if round_ == 0 else f"repetition {round_} of {args.repetitions}"
                    terminal.write(f"\r  measuring: {label} ...")
                    terminal.flush()

            speed = bench_engine(backend._llm, args.prompt_tokens, args.gen_tokens, args.repetitions, step)
            del backend
            if progress:
                terminal.write("\r\x1b[K")
    except ModelFileError as error:
        return fail(str(error))
    except (OSError, ValueError, ImportError) as error:
        return fail(f"{path}: {error}")
    result = BenchResult(
        model_name=spec.name, model_file=os.path.basename(path), model_size_bytes=os.path.getsize(path),
        header_sha256=header_sha256(path), machine=this_machine(), context=plan.max_context,
        threads=hw.cpu_cores, gpu_layers=plan.n_gpu_layers,
        date=datetime.now(timezone.utc).isoformat(timespec="seconds"), speed=speed)
    try:
        stored = _benchstore.save(result)
    except OSError as error:
        return fail(f"cannot keep the result in {error.filename}: {error.strerror or error}")
    if args.output == "json":
        _json.emit("bench", result=result)
    else:
        print(table(result))
        print(f"\n  Kept in {terminal_safe(str(stored))}")
    return 0


def table(result) -> str:
    speed = result.speed
    rows = [("test", "tokens", "tok/s", "stddev")]
    if speed.prompt_tokens:
        rows.append((f"pp{speed.prompt_tokens}", str(speed.prompt_tokens), f"{speed.prompt_tps_mean:.1f}",
                     f"{speed.prompt_tps_stddev:.1f}"))
    if speed.generated_tokens:
        rows.append((f"tg{speed.generated_tokens}", str(speed.generated_tokens), f"{speed.generation_tps_mean:.1f}",
                     f"{speed.generation_tps_stddev:.1f}"))
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    lines = [f"\n  {terminal_safe(result.model_name)} ({terminal_safe(result.model_file)}), {result.threads} threads, "
             f"{result.gpu_layers} GPU layers, {speed.repetitions} repetitions after one warm-up\n"]
    lines += ["  " + "  ".join(cell.rjust(width) if i else cell.ljust(width)
                               for i, (cell, width) in enumerate(zip(row, widths))) for row in rows]
    return "\n".join(lines)
