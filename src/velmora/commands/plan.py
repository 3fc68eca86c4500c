"""velmora plan: how a model would run on this machine (hardware, model and plan reports)."""

from velmora.commands import _benchstore, _json
from velmora.commands._fit import add_machine_options, machine
from velmora.commands._shared import fail, model_or_bundled, offload_note
from velmora.commands.info import ModelFileError


def register(sub) -> None:
    parser = sub.add_parser("plan", help="plan how to run a model on this machine")
    parser.add_argument("model", nargs="?", default="", metavar="MODEL.gguf",
                        help="the model file, a name `velmora scan` lists, an HTTP(S) address or "
                             "hub:ORG/REPO/FILE.gguf (default: the installed SmolLM2 model, else the bundled tiny one)")
    parser.add_argument("--context", type=int, default=4096, metavar="N",
                        help="context length to plan for, in tokens (default: 4096)")
    parser.add_argument("--gpu-budget", type=int, metavar="MB",
                        help="GPU memory to use (default: all GPU memory less 500 MB)")
    parser.add_argument("--ram-budget", type=int, metavar="MB",
                        help="RAM to use (default: system RAM less 4096 MB)")
    parser.add_argument("--json", action="store_true",
                        help="print the hardware, model spec, plan and measured speed as one JSON document")
    add_machine_options(parser)
    parser.set_defaults(run=run)


def run(args) -> int:
    from velmora.commands._header import read_model_file
    from velmora.engine.hardware import print_hardware
    from velmora.engine.planner import plan_inference, print_plan
    from velmora.engine.reader import print_model_info

    path = model_or_bundled(args.model)
    try:
        model = read_model_file(path)
    except ModelFileError as error:
        return fail(str(error))
    spec, meta = model.spec, model.metadata
    hw = machine(args)
    if hw is None:
        return 1
    try:
        plan = plan_inference(spec, hw, args.context, args.gpu_budget, args.ram_budget)
    except (ValueError, TypeError, OverflowError) as error:
        # A model without layers, a context below 1, a text where a figure belongs,
        # a budget too large for the arithmetic.
        return fail(f"{path}: {error}")
    if args.json:
        _json.emit("plan", model=path, hardware=hw, spec=spec, plan=plan, measured=_benchstore.latest(path))
        return 0
    print_hardware(hw)
    print_model_info(spec, meta)
    print_plan(plan, spec)
    note = offload_note(plan)
    if note:
        print(note)
    print(_benchstore.measured_line(path))
    return 0
