"""velmora run: detect the hardware, plan for the model, load it through llama.cpp and answer a prompt."""

from velmora.commands._shared import model_or_bundled, one_line, terminal_safe
from velmora.commands.info import ModelFileError, read_spec

DEFAULT_CONTEXT = 4096


def register(sub) -> None:
    parser = sub.add_parser(
        "run",
        help="answer one prompt with a local GGUF model",
        description="Plan how to run a GGUF model on this machine, load it and answer one chat prompt. "
        "Without MODEL the bundled tiny test model is used; it is untrained, so its answers are meaningless text.",
    )
    parser.add_argument("model", nargs="?", default="", metavar="MODEL.gguf", help="the GGUF model file")
    parser.add_argument("-p", "--prompt", required=True, help="the user message")
    parser.add_argument("--stream", action="store_true", help="print the reply piece by piece as it is generated")
    parser.add_argument("--max-tokens", type=int, default=256, metavar="N", help="most tokens to generate (256)")
    parser.add_argument("--temperature", type=float, default=0.7, metavar="T", help="sampling temperature (0.7)")
    parser.add_argument(
        "--context", type=int, default=DEFAULT_CONTEXT, metavar="N",
        help=f"context length to plan for ({DEFAULT_CONTEXT}, at most the model's own)",
    )
    parser.add_argument("--engine-log", action="store_true", help="show llama.cpp's own log (kept back otherwise)")
    parser.set_defaults(run=run)


def run(args) -> int:
    import contextlib
    import io
    import sys

    from velmora.engine.backend import VelmoraBackend
    from velmora.engine.hardware import detect_hardware
    from velmora.engine.planner import plan_inference, print_plan

    if args.context <= 0:
        print("velmora run: --context must be a positive number of tokens", file=sys.stderr)
        return 2
    path = model_or_bundled(args.model)
    # Loading verbosely makes llama.cpp log pages to stderr; that log is kept back and shown
    # only on failure or when asked for.
    engine_log = io.StringIO()
    try:
        with contextlib.redirect_stderr(sys.stderr if args.engine_log else engine_log):
            hw = detect_hardware()
            spec = read_spec(path)
            context = min(args.context, spec.context_length) if spec.context_length > 0 else args.context
            plan = plan_inference(spec, hw, context)
            print_plan(plan, spec)
            backend = VelmoraBackend(path, plan, hw, spec)
            backend.load()
            answer(backend, args)
            del backend  # the engine's closing lines belong to its log too
    except (OSError, ValueError, ImportError, ModelFileError) as err:
        sys.stderr.write(terminal_safe(engine_log.getvalue()))
        print(f"velmora run: {one_line(str(err))}", file=sys.stderr)
        return 1
    return 0


def answer(backend, args) -> None:
    if args.stream:
        for piece in backend.chat(args.prompt, args.max_tokens, args.temperature, stream=True):
            print(terminal_safe(piece), end="", flush=True)
        print()
    else:
        print(terminal_safe(backend.chat(args.prompt, args.max_tokens, args.temperature)))
