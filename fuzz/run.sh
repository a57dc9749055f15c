#!/usr/bin/env bash
# Builds _vorel with clang (libFuzzer coverage hooks, ASan, UBSan) and runs every fuzz target for
# a bounded time. Any crash, sanitizer report, failed check or hang fails the run; the input
# that caused it is kept as build/fuzzing/artifacts/<target>-crash-... (add it to the regression
# tests in tests/reliability).
#
# Usage: bash fuzz/run.sh [seconds per target (default 60)] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(node extra tree tree_into forest nemo)

python -m pip install "atheris>=2.3"
python -m pip install --no-deps --upgrade --target build/fuzzing/site . \
    -C build-dir=build/fuzzing/cmake -C cmake.build-type=RelWithDebInfo \
    -C cmake.define.CMAKE_CXX_COMPILER=clang++ \
    -C cmake.define.VOREL_SANITIZE=ON -C cmake.define.VOREL_FUZZ=ON

# The module's coverage hooks must reach libFuzzer, and its ASan checks clang's ASan runtime.
# Both go into one library preloaded ahead of everything else, the way atheris documents for
# native extensions (its wheel brings libFuzzer, but not together with a sanitizer runtime).
runtime=build/fuzzing/asan_with_fuzzer.so
if [ ! -f "$runtime" ]; then
    lib=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.a)")
    objects=build/fuzzing/runtime-objects
    rm -rf "$objects" && mkdir -p "$objects/fuzzer"
    (cd "$objects" && ar x "$lib/libclang_rt.asan-x86_64.a" && ar x "$lib/libclang_rt.asan_cxx-x86_64.a")
    (cd "$objects/fuzzer" && ar x "$lib/libclang_rt.fuzzer_no_main-x86_64.a")
    rm "$objects/asan_preinit.cpp.o"  # a shared library cannot carry .preinit_array
    clang++ -shared -o "$runtime" "$objects"/*.o "$objects"/fuzzer/*.o -ldl -lpthread -lrt -lm
fi

mkdir -p build/fuzzing/artifacts
for target in "${targets[@]}"; do
    corpus=build/fuzzing/corpus/$target  # grows during the run; the kept seeds stay unchanged
    mkdir -p "$corpus"
    log=build/fuzzing/$target.log
    echo "fuzzing $target for ${seconds}s"
    if ! LD_PRELOAD="$(realpath "$runtime") $(clang++ -print-file-name=libstdc++.so)" PYTHONPATH=build/fuzzing/site PYTHONMALLOC=malloc \
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        python fuzz/fuzz_readers.py "$target" "$corpus" "fuzz/corpus/$target" \
            -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
            -artifact_prefix="build/fuzzing/artifacts/$target-" 2>"$log"; then
        tail -n 60 "$log"
        echo "fuzz target $target failed; the input is in build/fuzzing/artifacts/" >&2
        exit 1
    fi
    grep -E "DONE|^stat::number_of_executed_units|^stat::peak_rss_mb" "$log"
done
