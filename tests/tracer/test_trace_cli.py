"""`vorel trace`: the program runs as under `python`, and its call tree is written and summed up."""

from __future__ import annotations

import json
import os
import pstats
import re
import shutil
import sys
import textwrap

import pytest
from tracer_helpers import shape

import _vorel
from vorel import compression

MAIN = "__main__:"

RECURSION = """
    import sys

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    print(fib(int(sys.argv[1])), sys.argv[1:], __name__)
"""

EXCEPTION = """
    def inner():
        raise ValueError("boom")

    def outer():
        inner()

    try:
        outer()
    except ValueError:
        print("caught")
    outer()
"""

GENERATOR = """
    def numbers():
        yield 1
        yield 2

    print(list(numbers()))
"""

EXIT = """
    import sys

    def leave():
        sys.exit(3)

    print("before exit", flush=True)
    leave()
    print("not reached")
"""


def fib_shape(n):
    name = MAIN + "fib"
    return name if n < 2 else [name, [fib_shape(n - 1), fib_shape(n - 2)]]


def in_main(name: str) -> bool:
    return name.startswith(MAIN)


@pytest.mark.parametrize(
    ("source", "args", "status", "calls"),
    [
        (RECURSION, ["4", "x y"], 0, [fib_shape(4)]),
        (
            EXCEPTION,
            [],
            1,
            [
                [MAIN + "outer", [MAIN + "inner"]],
                [MAIN + "outer", [MAIN + "inner"]],
            ],
        ),
        (GENERATOR, [], 0, [MAIN + "numbers"] * 3),
        (EXIT, [], 3, [MAIN + "leave"]),
    ],
    ids=["recursion", "exception", "generator", "sys.exit"],
)
def test_trace_runs_the_script_as_python_does_and_writes_its_tree(
    run_in_tmp, tmp_path, source, args, status, calls
):
    (tmp_path / "prog.py").write_text(textwrap.dedent(source))
    plain = run_in_tmp("prog.py", *args)
    # Verbose, since an empty call may take less than the threshold of concise mode.
    traced = run_in_tmp("-m", "vorel", "trace", "--mode", "verbose", "prog.py", *args)

    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout)
    assert plain.returncode == status
    # An uncaught exception shows as without the tracer (no frame of the tool), then the summary.
    assert traced.stderr.startswith(plain.stderr)
    assert traced.stderr[len(plain.stderr) :].startswith("vorel trace: ")

    tree = _vorel.deserialize_tree_((tmp_path / "prog.vtree").read_text().strip())
    assert shape(tree.root, in_main) == [[MAIN + "<module>", calls]]


def test_trace_runs_a_module_like_python_dash_m(run_in_tmp, tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "__main__.py").write_text(
        textwrap.dedent(
            """
            import sys

            def main():
                print(__name__, __package__, sys.argv[1:])

            main()
            """
        )
    )
    plain = run_in_tmp("-m", "pkg", "a", "-b")
    traced = run_in_tmp("-m", "vorel", "trace", "-o", "out.vtree", "-m", "pkg", "a", "-b")
    # main() prints, which takes far longer than the threshold of concise mode.
    assert (
        (traced.returncode, traced.stdout) == (0, plain.stdout) == (0, "__main__ pkg ['a', '-b']\n")
    )
    tree = _vorel.deserialize_tree_((tmp_path / "out.vtree").read_text().strip())
    assert shape(tree.root, in_main) == [[MAIN + "<module>", [MAIN + "main"]]]


def test_a_pytest_run_says_what_it_says_untraced(run_in_tmp, tmp_path):
    # pytest looks at the plugins' packages before they are imported (vorel's is, by then)
    (tmp_path / "test_one.py").write_text("def test_one():\n    assert [1] == [1]\n")
    args = ["-m", "pytest", "-q", "-p", "no:cacheprovider", "test_one.py"]
    plain = run_in_tmp(*args)
    traced = run_in_tmp("-m", "vorel", "trace", "-q", "-o", "out.vtree", *args)
    untimed = [
        (done.returncode, re.sub(r" in [0-9.]+s", "", done.stdout)) for done in (plain, traced)
    ]
    assert untimed[1] == untimed[0] and untimed[0][1].endswith("\n1 passed\n")
    assert "warning" not in traced.stderr


CODE = "import sys\ndef f():\n    print(sys.argv, repr(sys.path[0]), __name__)\nf()\n"


@pytest.mark.parametrize(
    ("program", "status"),
    [
        (["-c", CODE, "a", "-q"], 0),
        (["-c" + CODE, "-o", "x"], 0),
        (["-c", CODE + "f()\nraise ValueError(1)\n"], 1),  # shown as Python shows it
    ],
    ids=["code", "attached-c", "exception"],
)
def test_trace_runs_code_like_python_dash_c(run_in_tmp, tmp_path, program, status):
    plain = run_in_tmp(*program)
    traced = run_in_tmp("-m", "vorel", "trace", "--mode", "verbose", *program)
    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout)
    assert plain.returncode == status and "'' __main__" in plain.stdout
    assert traced.stderr.startswith(plain.stderr)
    assert traced.stderr[len(plain.stderr) :].startswith("vorel trace: ")
    tree = _vorel.deserialize_tree_((tmp_path / "python.vtree").read_text().strip())
    assert shape(tree.root, in_main) == [[MAIN + "<module>", [MAIN + "f"] * (1 + status)]]
    assert tree.tid == f"python.{tree.extra['vorel.pid']}"


def test_verbose_mode_c_calls_and_the_other_outputs(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text("def f():\n    return len([])\n\nf()\n")
    outputs = ["--dot", "prog.dot", "--export", "prog.json"]
    if shutil.which("dot"):
        outputs += ["--svg", "prog.svg"]
    done = run_in_tmp(
        "-m",
        "vorel",
        "trace",
        "--mode",
        "verbose",
        "--c-calls",
        "--no-gc",
        "-q",
        *outputs,
        "prog.py",
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    tree = _vorel.deserialize_tree_((tmp_path / "prog.vtree").read_text().strip())
    assert tree.mode == 1
    assert shape(tree.root) == [
        ["thread:MainThread", [[MAIN + "<module>", [[MAIN + "f", ["builtins:len"]]]]]]
    ]
    assert (tmp_path / "prog.dot").read_text().startswith("digraph")
    events = json.loads((tmp_path / "prog.json").read_text())["traceEvents"]
    assert {event["name"] for event in events} >= {MAIN + "f", "builtins:len"}
    if shutil.which("dot"):
        assert "<svg" in (tmp_path / "prog.svg").read_text()


@pytest.mark.parametrize("suffix", [".gz", ".zst"])
def test_a_compressed_output_is_read_by_the_commands(run_in_tmp, tmp_path, suffix):
    (tmp_path / "prog.py").write_text("def f():\n    return len([])\n\nf()\n")
    out = f"run.vtree{suffix}"
    done = run_in_tmp("-m", "vorel", "trace", "-q", "-o", out, "--export", "run.json", "prog.py")
    assert (done.returncode, done.stderr) == (0, "")
    with compression.open_input(str(tmp_path / out)) as stream:
        tree = _vorel.deserialize_tree_(stream.read().decode().strip())
    assert shape(tree.root, in_main) == [[MAIN + "<module>", [MAIN + "f"]]]
    assert MAIN + "f" in (tmp_path / "run.json").read_text()
    shown = run_in_tmp("-m", "vorel", "top", out)
    assert shown.returncode == 0 and MAIN + "f" in shown.stdout, shown.stderr


def test_the_summary_names_the_functions_with_the_most_self_time(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(
        "import time\n\ndef slow():\n    time.sleep(0.05)\n\ndef quick():\n    pass\n\n"
        "quick()\nslow()\nquick()\n"
    )
    done = run_in_tmp("-m", "vorel", "trace", "--mode", "verbose", "prog.py")
    lines = done.stderr.splitlines()
    assert lines[0].startswith(
        "vorel trace: 4 activities recorded (4 calls seen), 1 thread, 1 process, depth 4"
    )
    assert lines[1].split() == ["calls", "total", "self", "function", "(most", "self", "time)"]
    # time.sleep is a built-in: its time is the self time of `slow`.
    assert lines[2].split()[0] == "1" and lines[2].endswith(" ms  __main__:slow")
    assert float(lines[2].split()[3]) >= 50


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["missing.py"], "vorel: error: missing.py: no such file"),
        ([], "vorel: error: nothing to run: give a script, -m module or -c code"),
        (["-m", "no_such_module_here"], "vorel: error: no module named no_such_module_here"),
        (["-c"], "vorel: error: -c needs the code to run"),
        (
            ["-o", "no/such/dir/x.vtree", "prog.py"],
            "vorel: error: cannot write no/such/dir/x.vtree: no such directory",
        ),
    ],
)
def test_user_errors_print_one_line_and_exit_2(run_in_tmp, tmp_path, args, message):
    (tmp_path / "prog.py").write_text("print('ran')\n")
    done = run_in_tmp("-m", "vorel", "trace", *args)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", message + "\n")


def test_a_script_that_does_not_compile_is_reported_as_python_does(run_in_tmp, tmp_path):
    (tmp_path / "bad.py").write_text("def (:\n")
    plain = run_in_tmp("bad.py")
    traced = run_in_tmp("-m", "vorel", "trace", "bad.py")
    assert (traced.returncode, traced.stderr) == (plain.returncode, plain.stderr)
    assert not (tmp_path / "bad.vtree").exists()


ECHO = """
    import sys

    def main():
        print(sys.argv[1:])

    main()
"""


@pytest.mark.parametrize(
    ("vorel_args", "program"),
    [
        (["-q"], ["-m", "echo_app", "-q", "-p", "no:cache", "--mode", "verbose", "x"]),
        (["-q"], ["-mecho_app", "-o", "elsewhere"]),
        (["-q", "--"], ["prog.py", "-q", "--", "-m", "z"]),
        (["-q", "-o", "out.vtree"], ["prog.py", "--output", "x", "-"]),
    ],
    ids=["module", "attached-m", "double-dash", "script"],
)
def test_everything_after_the_program_is_the_programs(run_in_tmp, tmp_path, vorel_args, program):
    # -P: no current directory on sys.path, as when the `vorel` script runs; `-m` must still
    # find a package here, as `python -m` does.
    (tmp_path / "prog.py").write_text(textwrap.dedent(ECHO))
    (tmp_path / "echo_app").mkdir()
    (tmp_path / "echo_app" / "__init__.py").write_text("")
    (tmp_path / "echo_app" / "__main__.py").write_text(textwrap.dedent(ECHO))
    plain_program = program[1:] if program[0] == "--" else program
    plain = run_in_tmp(*plain_program)
    traced = run_in_tmp("-P", "-m", "vorel", "trace", *vorel_args, *program)
    assert (traced.returncode, traced.stdout, traced.stderr) == (0, plain.stdout, "")
    assert plain.returncode == 0


def test_a_program_that_closes_stdout_or_changes_directory(run_in_tmp, tmp_path):
    (tmp_path / "data.json").write_text('{"b": [1, 2]}')
    (tmp_path / "prog.py").write_text(
        textwrap.dedent(
            """
            import json.tool, os, sys

            os.chdir("elsewhere")  # where a relative output path would name another place
            sys.argv[1:] = ["../data.json"]
            json.tool.main()  # writes the document, then closes sys.stdout
            """
        )
    )
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "sub").mkdir()
    plain = run_in_tmp("prog.py")
    traced = run_in_tmp("-m", "vorel", "trace", "-o", "sub/t.vtree", "prog.py")
    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout)
    assert plain.returncode == 0 and '"b"' in plain.stdout
    assert traced.stderr.startswith("vorel trace: ") and "written to sub/t.vtree" in traced.stderr
    assert (tmp_path / "sub" / "t.vtree").is_file()


def test_a_script_whose_name_is_not_utf8_runs_and_is_named(run_in_tmp, tmp_path):
    script = os.fsdecode(b"bad\xff.py")
    (tmp_path / script).write_text("def f():\n    print('ran')\n\nf()\n")
    done = run_in_tmp("-m", "vorel", "trace", script)
    assert (done.returncode, done.stdout) == (0, "ran\n")
    assert "written to bad\\xff.vtree" in done.stderr
    tree = _vorel.deserialize_tree_((tmp_path / os.fsdecode(b"bad\xff.vtree")).read_text().strip())
    assert tree.tid == f"bad\\xff.{tree.extra['vorel.pid']}"


def test_code_run_by_exec_is_named_after_its_file(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(
        "exec(compile('def f():\\n    pass\\nf()\\n', 'generated.py', 'exec'), {})\n"
        "eval('(lambda: 1)()', {})\n"
    )
    run_in_tmp("-m", "vorel", "trace", "--mode", "verbose", "prog.py")
    tree = _vorel.deserialize_tree_((tmp_path / "prog.vtree").read_text().strip())
    assert shape(tree.root, lambda name: name.startswith(("__main__", "<string>", "gen"))) == [
        [
            MAIN + "<module>",
            [
                ["generated.py:<module>", ["generated.py:f"]],
                ["<string>:<module>", ["<string>:<lambda>"]],
            ],
        ]
    ]


# A profiler of sys.setprofile takes the thread's profile hook; so does cProfile up to Python
# 3.11, while from 3.12 on it watches through sys.monitoring.
OWN_PROFILERS = {
    "setprofile": "import sys\nsys.setprofile(lambda *event: None)\nwork()\nsys.setprofile(None)\n",
    "cProfile": "import cProfile\ncProfile.run('work()', 'own.prof')\n",
}
# From 3.12 on the recording's events come from sys.monitoring, which neither takes.
TAKES_THE_HOOK = {"setprofile", "cProfile"} if sys.version_info < (3, 12) else set()


@pytest.mark.parametrize("profiler", sorted(OWN_PROFILERS))
def test_a_program_running_its_own_profiler_gets_its_own_output(run_in_tmp, tmp_path, profiler):
    (tmp_path / "prog.py").write_text(
        f"def work():\n    return sum(range(10))\n\n{OWN_PROFILERS[profiler]}print('done')\n"
    )
    plain = run_in_tmp("prog.py")
    traced = run_in_tmp("-m", "vorel", "trace", "-q", "-o", "prog.vtree", "prog.py")
    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout) == (0, "done\n")
    if profiler == "cProfile":
        assert pstats.Stats(str(tmp_path / "own.prof")).total_calls > 0
    text = (tmp_path / "prog.vtree").read_text()
    if profiler in TAKES_THE_HOOK:
        assert traced.stderr.startswith("vorel trace: warning: another profiler took a thread")
    else:
        assert traced.stderr == ""
        assert "__main__:work" in text  # the recording was not interrupted


def test_trace_imports_none_of_the_other_commands(run_in_tmp, tmp_path):
    # The program waits for whatever the tool imports before it starts.
    (tmp_path / "prog.py").write_text(
        "import sys\nprint(sorted(m for m in sys.modules if m.startswith('vorel.')))\n"
    )
    done = run_in_tmp("-m", "vorel", "trace", "-q", "prog.py")
    assert done.returncode == 0, done.stderr
    loaded = set(eval(done.stdout))
    others = {"vorel.forest", "vorel.spans", "vorel.analysis", "vorel.chrome_trace"}
    others |= {f"vorel.{name}_cmd" for name in ("show", "top", "flame", "dot", "export", "diff")}
    assert "vorel.trace_cmd" in loaded
    assert not loaded & others
