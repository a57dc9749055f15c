#!/usr/bin/env bash
# Builds the package with clang (libFuzzer coverage hooks, ASan, UBSan; the same build as the
# sanitized tier of .ci/run) and runs fuzz targets for a bounded time each. Any crash,
# sanitizer report, failed check or hang fails the run; the input that caused it is kept as
# build/sanitize/artifacts/<target>-crash-... (add it to fuzz/regressions/<target> once fixed).
#
# Usage: bash fuzz/run.sh [seconds per target (default 60)] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/sanitize.sh

seconds=${1:-60}
shift || true
sanitized_build
fuzz "$seconds" "$@"
