"""Speed of plan_inference against a plain Python planner, over a sweep of models and contexts.

Run: PYTHONPATH=src python bench/bench_planner.py
Both planners make the same plans in the same run (checked first); the ratio is what counts.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from plain_versions import plain_plan, plan_cases  # noqa: E402
from velmora.engine.planner import plan_inference  # noqa: E402
from timing import best_of  # noqa: E402

def main():
    sweep = plan_cases()
    for model, hw, ctx in sweep:
        assert plan_inference(model, hw, ctx) == plain_plan(model, hw, ctx), "the two planners disagree"
    t_python = best_of(lambda: [plain_plan(m, hw, ctx) for m, hw, ctx in sweep], 20)
    t_native = best_of(lambda: [plan_inference(m, hw, ctx) for m, hw, ctx in sweep], 20)
    print(f"plan_inference, {len(sweep)} plans (models x machines x contexts)")
    print(f"  plain Python:    {t_python / len(sweep) * 1e6:8.2f} us per plan")
    print(f"  velmora native:  {t_native / len(sweep) * 1e6:8.2f} us per plan")
    print(f"  ratio:           {t_python / t_native:8.2f} (plain Python time / native time)")


if __name__ == "__main__":
    main()
