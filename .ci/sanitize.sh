# Sourced by .ci/run and fuzz/run.sh: the one sanitized build of the package and the fuzzing
# of its readers.
#
# sanitized_build   builds _vorel and the package's native modules with clang, ASan, UBSan and
#                   libFuzzer's coverage hooks into build/sanitize/site
# sanitized CMD...  runs CMD against that build, the sanitizer runtime preloaded
# check_sanitizer_reports DIR
#                   fails when a sanitizer wrote a report into DIR (the log_path of SANITIZER_LOG),
#                   and prints each report
# fuzz SECONDS [TARGET...]
#                   runs the targets of fuzz/fuzz_readers.py (every one by default) for SECONDS
#                   each, starting from fuzz/corpus/TARGET

sanitize_dir=build/sanitize

sanitized_build() {
    python -m pip install "atheris>=2.3"
    # Installed apart and put ahead of the installed package, so that vorel._tracer,
    # vorel._forest and vorel._analysis are the sanitized ones too.
    python -m pip install --no-deps --upgrade --target "$sanitize_dir/site" . \
        -C build-dir="$sanitize_dir/cmake" -C cmake.build-type=RelWithDebInfo \
        -C cmake.define.CMAKE_CXX_COMPILER=clang++ \
        -C cmake.define.VOREL_SANITIZE=ON -C cmake.define.VOREL_FUZZ=ON
    # The interpreter is not instrumented, so the runtime is preloaded: clang's ASan (which
    # carries UBSan) and libFuzzer in one library, the way atheris documents for native
    # extensions (its wheel brings libFuzzer, but not together with a sanitizer runtime).
    local runtime=$sanitize_dir/asan_with_fuzzer.so
    if [ ! -f "$runtime" ]; then
        local lib objects=$sanitize_dir/runtime-objects
        lib=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.a)")
        rm -rf "$objects" && mkdir -p "$objects/fuzzer"
        (cd "$objects" && ar x "$lib/libclang_rt.asan-x86_64.a" && ar x "$lib/libclang_rt.asan_cxx-x86_64.a")
        (cd "$objects/fuzzer" && ar x "$lib/libclang_rt.fuzzer_no_main-x86_64.a")
        rm "$objects/asan_preinit.cpp.o" # a shared library cannot carry .preinit_array
        clang++ -shared -o "$runtime" "$objects"/*.o "$objects"/fuzzer/*.o -ldl -lpthread -lrt -lm
    fi
    sanitized python -c 'import _vorel, vorel._tracer as t, vorel._forest as f, vorel._analysis as a
modules = (_vorel, t, f, a)
assert all("/sanitize/" in m.__file__ for m in modules), [m.__file__ for m in modules]'
}

# libstdc++ is preloaded too, so that ASan sees its exceptions from the start. Leak reports are
# off because the interpreter keeps its own allocations to the end. PYTHONMALLOC=malloc hands
# every Python object to ASan, so a reference dropped once too often shows up as a use after
# free. With SANITIZER_LOG=PREFIX set, reports go to PREFIX.PID instead of stderr (which pytest
# captures, and loses when the process stops).
sanitized() {
    local log=${SANITIZER_LOG:+:log_path=$SANITIZER_LOG}
    LD_PRELOAD="$(realpath "$sanitize_dir/asan_with_fuzzer.so") $(clang++ -print-file-name=libstdc++.so)" \
        ASAN_OPTIONS=detect_leaks=0$log UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1$log \
        PYTHONMALLOC=malloc PYTHONPATH="$sanitize_dir/site" "$@"
}

# A report fails the run also when nothing else failed: a child process that a test started
# writes it to its own file, and the test may pass all the same (its child's exit status was what
# it expected, or the error was caught).
check_sanitizer_reports() {
    local dir=$1 report status=0
    for report in "$dir"/*; do
        [ -f "$report" ] || continue
        echo "=== sanitizer report $report" >&2
        cat "$report" >&2
        status=1
    done
    return $status
}

# Any crash, sanitizer report, failed check or hang fails the run; the input that caused it is
# kept as build/sanitize/artifacts/TARGET-crash-... (add it to fuzz/regressions/TARGET once the
# fault is fixed: tests/reliability/test_fuzz_inputs.py runs those).
fuzz() {
    local seconds=$1 target corpus log
    shift
    local targets=("$@")
    if [ ${#targets[@]} -eq 0 ]; then
        read -r -a targets < <(sanitized python -c \
            'import runpy; print(*runpy.run_path("fuzz/fuzz_readers.py")["TARGETS"])')
    fi
    mkdir -p "$sanitize_dir/artifacts"
    for target in "${targets[@]}"; do
        corpus=$sanitize_dir/corpus/$target # grows during the run; the kept seeds stay as they are
        mkdir -p "$corpus"
        log=$sanitize_dir/fuzz-$target.log
        echo "fuzzing $target for ${seconds}s"
        if ! sanitized python fuzz/fuzz_readers.py "$target" "$corpus" "fuzz/corpus/$target" \
            -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
            -artifact_prefix="$sanitize_dir/artifacts/$target-" 2>"$log"; then
            tail -n 60 "$log"
            echo "fuzz target $target failed; the input is in $sanitize_dir/artifacts/" >&2
            return 1
        fi
        grep -E "DONE|^stat::number_of_executed_units|^stat::peak_rss_mb" "$log"
    done
}
