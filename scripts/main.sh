#!/usr/bin/env bash
# The main job: set up the machine, then answer one prompt with the bundled tiny model
# (hardware detection, plan report, loading lines, reply). The tiny model is untrained,
# so its reply is meaningless text; pass a real GGUF file to `velmora run` for real answers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/velmora run -p "Hello"
