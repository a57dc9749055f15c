"""`vorel trace script.py [args...]`: run a Python program and record its call tree.

The program runs as `python script.py` (or `python -m module`, `python -c code`) would run it:
same `sys.argv`,
a fresh `__main__` module, `sys.path[0]` set the same way, its output untouched and its exit
status and uncaught exceptions passed on. Every call of a Python function made by any of its
threads becomes an activity. Afterwards the tree text is written to a file and a short summary
goes to standard error, so that the program's standard output stays its own. Child processes
record trees of their own, written beside the main one (see `vorel.children`).
"""

from __future__ import annotations

import argparse
import builtins
import contextlib
import errno
import importlib.machinery
import os
import signal
import sys
import types

import _vorel
from vorel import _tracer, children
from vorel._tracer import Recorder
from vorel.errors import UserError, printable
from vorel.output import die_by, interrupted, own_descriptor, resolve
from vorel.streams import flush_stdout, print_error
from vorel.tracing import clean_id, tree_id
from vorel.treefile import write_text, write_tree_text

# What only some runs need (--dot, --svg, --export) is imported by those runs: the program waits
# for every import made before it starts.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NoReturn

MODES = {"concise": 0, "verbose": 1, "debug": 2}
# What names code given with -c: its default output file and its tree.
CODE_NAME = "python"
TOP_FUNCTIONS = 10
EXIT_UNCAUGHT = 1
# A program that succeeded, whose recording could not be written.
EXIT_NOT_WRITTEN = 2
# The functions of this module stay out of the trees: a signal handler that ends the recording
# runs while it records.
OWN_FUNCTIONS = f"{__name__}:*"


class Program:
    """What to run: its code, the `__main__` attributes it expects and its `sys.argv`."""

    def __init__(
        self,
        code: types.CodeType,
        name: str,  # for the default output file: the script's or module's name
        argv: list[str],
        path0: str,  # sys.path[0] while it runs
        main_attrs: dict[str, Any],
    ) -> None:
        self.code = code
        self.name = name
        self.argv = argv
        self.path0 = path0
        self.main_attrs = main_attrs


# Options of `vorel trace` that take a value: the command line is split at the program before
# argparse sees it, and the split must step over these values.
VALUE_OPTIONS: set[str] = set()


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "trace",
        help="run a Python program and record its call tree",
        usage="vorel trace [options] (script.py | -m module | -c code) [args...]",
        description=(
            "Run a Python program as 'python script.py' (or 'python -m module', 'python -c "
            "code') would, and "
            "record every call of a Python function made by any of its threads as an activity "
            "named 'module:qualname' (under 'thread:NAME' for each thread), timed in seconds by "
            "the monotonic clock. The tree text "
            "goes to FILE and a summary to standard error; the program's output, exit status "
            "and exceptions are its own. Child processes made by os.fork or multiprocessing "
            "(fork, spawn and forkserver) record trees of their own, written beside FILE with "
            "their process id before its extension (out.vtree: out.PID.vtree); the main tree "
            "lists them in its extra under 'vorel.children'. Options go before the script, -m "
            "or -c: everything from there on belongs to the program. Calls shorter than 1e-7 s "
            "without inner calls are dropped unless --mode verbose is given."
        ),
    )

    def option(*names: str, **kwargs: Any) -> None:
        action = parser.add_argument(*names, **kwargs)
        if action.nargs != 0:
            VALUE_OPTIONS.update(action.option_strings)

    option(
        "-o",
        "--output",
        metavar="FILE",
        help="tree text file to write (default: the script's name with .vtree, here)",
    )
    option("--dot", metavar="FILE", help="also write the tree as Graphviz DOT")
    option("--svg", metavar="FILE", help="also draw the tree as SVG (needs Graphviz's 'dot')")
    option("--export", metavar="OUT.json", help="also write the tree as Chrome Trace Event JSON")
    option(
        "--mode",
        choices=list(MODES),
        default="concise",
        help="concise drops calls too short to time; verbose keeps them (default: %(default)s)",
    )
    option("--c-calls", action="store_true", help="also record calls of built-in functions")
    option(
        "--no-gc",
        dest="gc",
        action="store_false",
        help="do not record garbage collections (recorded as 'gc:collect(GENERATION)')",
    )
    option(
        "--main-thread",
        dest="all_threads",
        action="store_false",
        help="record the main thread only (default: every thread, each as 'thread:NAME')",
    )
    option(
        "--min-duration",
        metavar="SECONDS",
        type=float,
        default=0.0,
        help="leave out calls shorter than this that have no kept calls inside",
    )
    option(
        "--include",
        metavar="GLOB",
        action="append",
        help="record only calls whose 'module:qualname' matches (repeatable); the calls "
        "inside others take their place",
    )
    option(
        "--exclude",
        metavar="GLOB",
        action="append",
        help="leave out calls whose 'module:qualname' matches (repeatable); the calls "
        "inside them take their place",
    )
    option(
        "--max-depth",
        metavar="N",
        type=int,
        help="leave out activities more than N levels deep, with everything inside",
    )
    option(
        "--no-children",
        dest="children",
        action="store_false",
        help="do not record child processes (default: each records its own tree, written as "
        "FILE with its process id before the extension)",
    )
    option("-q", "--quiet", action="store_true", help="print no summary")
    # The program and its arguments are split off before parsing (see split_argv); these
    # are here for --help.
    parser.add_argument(
        "-m", dest="module_help", metavar="module", help="run a library module as a script"
    )
    parser.add_argument(
        "-c", dest="code_help", metavar="code", help="run the program passed in as a string"
    )
    parser.add_argument(
        "program", nargs="*", metavar="script.py [args...]", help="the script and its arguments"
    )
    parser.set_defaults(run=run)


def split_argv(args: list[str]) -> tuple[list[str], list[str]]:
    """Splits the arguments after `trace` into vorel's own options and the program, which
    starts at the first argument that is not an option (the script), at `-m` or `-c`, or after
    `--`. The program part keeps `-m module` or `-c code` at its front."""
    index = 0
    while index < len(args):
        arg = args[index]
        if arg == "--":
            return args[:index], args[index + 1 :]
        if arg[:2] in ("-m", "-c"):
            attached = [arg[2:]] if len(arg) > 2 else []
            return args[:index], [arg[:2], *attached, *args[index + 1 :]]
        if arg == "-" or not arg.startswith("-"):
            return args[:index], args[index:]
        index += 2 if arg in VALUE_OPTIONS else 1
    return args, []


def load_script(path: str, args: list[str]) -> Program:
    try:
        with open(path, "rb") as stream:
            source = stream.read()
    except FileNotFoundError:
        raise UserError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise UserError(f"{path}: is a directory, not a Python script") from None
    except OSError as error:
        raise UserError(f"cannot read {path}: {error.strerror or error}") from None
    # Like Python, the code and __file__ get the absolute path; sys.argv[0] stays as typed.
    full_path = os.path.abspath(path)
    code = compile(source, full_path, "exec", dont_inherit=True)
    stem = os.path.splitext(os.path.basename(path))[0] or "trace"
    return Program(
        code=code,
        name=stem,
        argv=[path, *args],
        path0=os.path.dirname(full_path),
        main_attrs={
            "__file__": full_path,
            "__loader__": importlib.machinery.SourceFileLoader("__main__", full_path),
            "__spec__": None,
            "__package__": None,
            "__cached__": None,
        },
    )


def load_code(code: str, args: list[str]) -> Program:
    # As `python -c`: the code is "<string>", sys.argv[0] is "-c" and sys.path[0] is "", the
    # current directory wherever the program goes.
    import linecache  # here: only -c needs it, and it costs the start of every trace

    compiled = compile(code, "<string>", "exec", dont_inherit=True)
    register = getattr(linecache, "_register_code", None)
    if register is not None:
        # From Python 3.13 on, `python -c` lets tracebacks show the lines of its code: it keeps
        # them in linecache under the code's file name.
        register("<string>", code, "<string>")
    return Program(
        code=compiled,
        name=CODE_NAME,
        argv=["-c", *args],
        path0="",
        main_attrs={
            "__loader__": importlib.machinery.BuiltinImporter,
            "__spec__": None,
            "__package__": None,
        },
    )


def set_path0(path: str) -> None:
    if sys.path:
        sys.path[0] = path
    else:
        sys.path.append(path)


def load_module(name: str, args: list[str]) -> Program:
    # Like `python -m`, the module is looked for in the current directory first; finding it
    # imports its parent packages.
    import importlib.util

    set_path0(os.getcwd())
    try:
        module_spec = importlib.util.find_spec(name)
        if module_spec is not None and module_spec.submodule_search_locations is not None:
            module_spec = importlib.util.find_spec(name + ".__main__")
    except (ImportError, ValueError) as error:
        raise UserError(f"cannot find module {name}: {error}") from None
    if module_spec is None or module_spec.loader is None:
        raise UserError(f"no module named {name}")
    get_code = getattr(module_spec.loader, "get_code", None)
    code = get_code(module_spec.name) if get_code is not None else None
    if code is None:
        raise UserError(f"module {module_spec.name} has no Python code to run")
    origin = module_spec.origin or name
    return Program(
        code=code,
        name=name,
        argv=[origin, *args],
        path0=os.getcwd(),
        main_attrs={
            "__file__": origin,
            "__loader__": module_spec.loader,
            "__spec__": module_spec,
            "__package__": module_spec.parent,
            "__cached__": module_spec.cached,
        },
    )


def run_program(program: Program, recorder: Recorder) -> BaseException | None:
    """Run the program under the recorder; returns what it raised, if anything."""
    main = types.ModuleType("__main__")
    main.__dict__.update(program.main_attrs, __builtins__=builtins)
    sys.modules["__main__"] = main
    sys.argv[:] = program.argv
    set_path0(program.path0)
    try:
        recorder.run(program.code, main.__dict__)
    except BaseException as error:
        return error
    return None


def raised_in(error: BaseException, code: types.CodeType) -> bool:
    """Whether `error` came out of a run of `code` (and not from the recorder that ran it)."""
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code is not code:
        tb = tb.tb_next
    return tb is not None


def program_traceback(error: BaseException, code: types.CodeType) -> types.TracebackType | None:
    """The traceback of `error` from the program's first frame on, as Python would show it."""
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code is not code:
        tb = tb.tb_next
    return tb if tb is not None else error.__traceback__


def format_span(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3)):
        if abs(seconds) >= scale:
            return f"{seconds / scale:8.3f} {unit}"
    return f"{seconds / 1e-6:8.3f} us"


def summary(
    tree: _vorel.Tree,
    recorder: Recorder,
    reports: list[children.ChildReport],
    output: str,
) -> str:
    """What was recorded, from the recorders' own counts: no walk over a tree. Children's
    counts come from the run's index; their top functions are merged from the lists each
    reported, by the names the commands give them (see `run_top_functions`)."""
    activities = recorder.activities + sum(report.activities for report in reports)
    calls = recorder.calls + sum(report.calls for report in reports)
    threads = recorder.threads + sum(report.threads for report in reports)
    processes = 1 + len(reports)
    depth = max([recorder.depth, *(report.depth for report in reports)])
    lines = [
        f"vorel trace: {activities} activities recorded ({calls} calls seen), "
        f"{threads} thread{'s' if threads != 1 else ''}, "
        f"{processes} process{'es' if processes != 1 else ''}, "
        f"depth {depth}, tree written to {output}"
    ]
    if reports:
        root, suffix = os.path.splitext(output)
        lines.append(
            f"vorel trace: {len(reports)} child process tree{'s' if len(reports) != 1 else ''} "
            f"written beside it as {root}.PID{suffix}"
        )
    merged: dict[str, list[float]] = {}
    for name, count, total, own in run_top_functions(recorder, reports):
        figures = merged.setdefault(name, [0.0, 0.0, 0.0])
        figures[0] += count
        figures[1] += total
        figures[2] += own
    top = sorted(merged.items(), key=lambda item: (-item[1][2], item[0]))[:TOP_FUNCTIONS]
    if top:
        lines.append(f"{'calls':>10}  {'total':>11}  {'self':>11}  function (most self time)")
        for name, (calls_made, total, own) in top:
            lines.append(
                f"{int(calls_made):>10}  {format_span(total)}  {format_span(own)}  {printable(name)}"
            )
    return "\n".join(lines)


def run_top_functions(
    recorder: Recorder, reports: list[children.ChildReport]
) -> list[tuple[str, int, float, float]]:
    """The top functions of the main process and of each child, named as the commands name the
    functions of the run: a recording tells apart the functions that share "module:qualname"
    in the order it meets them, so two processes can give one name to different functions."""
    top = recorder.top_functions(children.TOP_REPORTED)
    if not reports:
        return top
    from vorel.analysis import RunNames

    names = RunNames()
    names.renames(recorder.tree)  # the main process keeps its names
    for report in reports:
        table = _vorel.Tree("", {children.FUNCTIONS_KEY: report.functions})
        renames = names.renames(table)
        top += [(renames.get(name, name), n, total, own) for name, n, total, own in report.top]
    return top


def interruption_warning(recorder: Recorder) -> str | None:
    stretches = recorder.interruptions
    if not stretches:
        return None
    lost = sum(end - start for start, end in stretches)
    return (
        f"vorel trace: warning: another profiler took a thread from the recording "
        f"{len(stretches)} time{'s' if len(stretches) != 1 else ''}; its calls were not recorded "
        f"for {format_span(lost).strip()} in all"
    )


def lost_calls_warning(recorder: Recorder, error: str | None) -> str | None:
    """What a recording that failed (ran out of memory) lost, in the words of the error that
    stopping it raised, when it did."""
    lost = recorder.lost_calls
    if not lost:
        return None
    if error is None:  # the program's own error was raised instead
        error = (
            f"the recording failed after {recorder.calls} call{'s' if recorder.calls != 1 else ''}"
            f"; {lost} call{'s' if lost != 1 else ''} made later "
            f"{'were' if lost != 1 else 'was'} not recorded"
        )
    return f"vorel trace: warning: {error}"


def check_output(path: str, script: str | None) -> None:
    """Refuses an output that cannot be written, before the program runs: a directory, a
    folder that does not exist or may not be written, the script itself."""
    descriptor = own_descriptor(path)
    if descriptor is not None:  # written through it, where it stands (vorel.output)
        import fcntl

        try:
            readable_only = fcntl.fcntl(descriptor, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY
        except OSError as error:  # closed meanwhile
            raise UserError(f"cannot write {path}: {error.strerror}") from None
        if readable_only:
            raise UserError(f"cannot write {path}: {os.strerror(errno.EBADF)}")
        return
    target = resolve(path)
    if os.path.isdir(target):
        raise UserError(f"cannot write {path}: it is a directory")
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise UserError(f"cannot write {path}: no such directory")
    if os.path.exists(target) and not os.path.isfile(target):
        if not os.access(target, os.W_OK):  # a device or a FIFO, written in place
            raise UserError(f"cannot write {path}: permission denied")
        return
    if script is not None and os.path.isfile(target) and os.path.samefile(target, script):
        raise UserError(f"cannot write {path}: it is the program to run")
    if os.path.exists(target) and not os.access(target, os.W_OK):
        raise UserError(f"cannot write {path}: permission denied")
    # The file is written beside its name and renamed: a file must be possible in the folder
    # (not so on a read-only or special file system, whatever the permissions say).
    probe = os.path.join(folder, f".{os.path.basename(target)}.{os.urandom(6).hex()}.tmp")
    try:
        os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))
        os.unlink(probe)
    except OSError as error:
        reason = "permission denied" if error.errno == errno.EACCES else error.strerror
        raise UserError(f"cannot write {path}: {reason}") from None
    except BaseException:  # Ctrl-C as a call returned: the probe may be made (ours: O_EXCL)
        with contextlib.suppress(OSError):
            os.unlink(probe)
        raise


def write_drawings(
    recorder: Recorder,
    output: str,
    args: argparse.Namespace,
    reports: list[children.ChildReport],
) -> None:
    """The outputs drawn from the recording besides its tree text (--dot, --svg, --export),
    once the tree text is in `output`. The tree itself is made only for them (read back from the
    file when the recording was streamed to it)."""
    tree = recorder.tree
    if args.dot is not None or args.svg is not None:
        from vorel.dot_cmd import dot_text, render_svg
        from vorel.treefile import read_tree

        if recorder.streamed:
            drawn = read_tree(output)
        else:
            recorder.build()
            drawn = tree
        text = dot_text(drawn, "circle")
        if args.dot is not None:
            write_text(args.dot, text)
        if args.svg is not None:
            render_svg(text, args.svg)
    if args.export is not None:
        from vorel.analysis import RunNames, TreeSource
        from vorel.chrome_trace import TraceProcess, survey, write_trace
        from vorel.output import Output

        names = RunNames()  # the processes' functions named as the commands name them
        processes = []
        main_name = tree.extra.get(children.PROCESS_KEY, tree.tid)
        runs = [(output, main_name if isinstance(main_name, str) else tree.tid, os.getpid())]
        runs += [(report.path, report.name, report.pid) for report in reports]
        for number, (path, name, pid) in enumerate(runs):
            if number == 0 and (not os.path.isfile(path) or own_descriptor(path) is not None):
                # a FIFO, a device or a descriptor (-o /dev/stdout) cannot be read back: the
                # tree itself
                recorder.build()
                source = TreeSource(name, text=_vorel.serialize_tree_(tree))
            else:
                source = TreeSource.file(path, passes=2)
            try:
                names.name(source)
                processes.append(TraceProcess(source, name, pid, survey(source)))
            except UserError:
                if number == 0:
                    raise
                continue  # a child's tree that cannot be read now is left out of the export
        from vorel.treefile import reading

        # An extra dictionary that does not read back is named after the tree written.
        with Output(args.export) as out, reading(output):
            write_trace(out, processes, tree_id=tree.tid)


class MainEnd:
    """The end of the main process's recording: its outputs written once, when the program
    returns, or before the process ends some other way: by SIGTERM or SIGHUP left to their
    default action (the outputs written, then the signal ends the process as it would have),
    by os._exit, or by one of the os.exec* functions (the outputs written, then the new program
    runs). A signal that comes while the outputs are written stops the writing, leaves the
    files as they were, and ends the process.
    """

    def __init__(
        self,
        recorder: Recorder,
        output: str,
        args: argparse.Namespace,
        plan: children.Plan | None,
        shown_output: str,
    ) -> None:
        self.recorder = recorder
        self.output = output
        self.args = args
        self.plan = plan
        self.shown_output = shown_output
        self.pid = os.getpid()
        self.state = "recording"  # then "writing", then "written"
        self.reports: list[children.ChildReport] = []
        self.tree_written = False
        self.failure: str | None = None  # why the outputs could not be written
        # Why the recording ended early (it ran out of memory): the calls until then are kept.
        self.recording_error: str | None = None
        self.reported = False
        # Before the children are followed: a forked child gets the default actions back
        # before its own recording looks at them.
        os.register_at_fork(after_in_child=self.forked)

    def watch(self) -> None:
        """Installs what ends the recording early, before the program starts."""
        for signum in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) is signal.SIG_DFL:
                signal.signal(signum, self.terminated)
                if signum == signal.SIGTERM:
                    _tracer.watch_sigterm()
        end = self.end_before
        exit_through = os._exit

        def _exit(status: int) -> NoReturn:
            end()
            exit_through(status)

        os._exit = _exit
        for name in ("execv", "execve"):  # the other os.exec* functions call these two
            setattr(os, name, self._ending_before(getattr(os, name)))

    def _ending_before(self, call: Any) -> Any:
        end = self.end_before

        def ending(*args: Any) -> Any:
            end()
            return call(*args)

        return ending

    def forked(self) -> None:
        """In a child forked by the program: the signals' default actions, as under Python."""
        for signum in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) == self.terminated:
                signal.signal(signum, signal.SIG_DFL)

    def terminated(self, signum: int, frame: object) -> None:
        if os.getpid() != self.pid:  # a fork that took our handler all the same
            if children.terminated_here(signum, frame):
                return  # its tree is being written; the signal ends it afterwards
            die_by(signum)
        if signum == signal.SIGTERM:
            _tracer.sigterm_taken_over()
        if self.state == "writing":
            interrupted(signum)  # the writing stops; the files stay as they were
        self.end_before()
        die_by(signum)

    def end_before(self) -> None:
        """Writes the outputs and reports them, in the main process, before it ends otherwise
        than by the program returning."""
        if os.getpid() != self.pid or self.state != "recording":
            return
        self.write()
        self.report()

    def write(self) -> None:
        """Ends the recording and writes the outputs (once); a failure is kept in `failure`."""
        if self.state != "recording":
            return
        self.state = "writing"
        try:
            try:
                self.recorder.stop()
            except MemoryError as error:
                if not self.recorder.lost_calls:
                    raise  # not a recording that failed: it could not end
                self.recording_error = str(error)
            finally:  # the run's index goes in any case, with what the children reported
                if self.plan is not None:
                    self.reports = children.collect(self.plan)
            tree = self.recorder.tree
            if self.reports:
                tree.extra[children.CHILDREN_KEY] = [
                    [report.pid, report.parent, report.name, os.path.basename(report.path)]
                    for report in self.reports
                ]
            write_tree_text(self.recorder, self.output)
            self.tree_written = True
            write_drawings(self.recorder, self.output, self.args, self.reports)
        except UserError as error:
            self.failure = str(error)
        except Exception as error:  # the recording cannot end here (another thread)
            self.failure = f"cannot write {self.shown_output}: {error}"
        finally:
            self.state = "written"

    def report(self) -> None:
        """What vorel has to say once (after the program's own last words): the failure to
        write, the warnings and the summary."""
        if self.reported:
            return
        self.reported = True
        if self.failure is not None:
            print_error(f"vorel: error: {printable(self.failure)}")
        for warning in (
            interruption_warning(self.recorder),
            lost_calls_warning(self.recorder, self.recording_error),
        ):
            if warning is not None:
                print_error(warning)
        if self.tree_written and not self.args.quiet:
            print_error(summary(self.recorder.tree, self.recorder, self.reports, self.shown_output))


def load_program(command: list[str]) -> Program:
    if command[:1] == ["-m"]:
        if len(command) < 2:
            raise UserError("-m needs the name of a module to run")
        return load_module(command[1], command[2:])
    if command[:1] == ["-c"]:
        if len(command) < 2:
            raise UserError("-c needs the code to run")
        return load_code(command[1], command[2:])
    if command:
        return load_script(command[0], command[1:])
    raise UserError("nothing to run: give a script, -m module or -c code")


def run(args: argparse.Namespace) -> int:
    if not args.min_duration >= 0:
        raise UserError("--min-duration must be 0 or more seconds")
    if args.max_depth is not None and args.max_depth < 0:
        raise UserError("--max-depth must be 0 or more")
    try:
        program = load_program(list(args.program))
    except (SyntaxError, ValueError) as error:
        # A script that does not compile is reported as Python reports it.
        sys.excepthook(type(error), error.with_traceback(None), None)
        return EXIT_UNCAUGHT
    output = args.output if args.output is not None else program.name + ".vtree"
    # Everything that can refuse is checked before the program runs, not after, and the paths
    # are fixed now: the program may change the current directory.
    script = program.main_attrs.get("__file__")
    for path in (output, args.dot, args.svg, args.export):
        if path is not None:
            check_output(path, script if isinstance(script, str) else None)
    if args.svg is not None:
        from vorel.dot_cmd import require_graphviz

        require_graphviz(args.svg)
    shown_output = os.fsencode(output).decode("utf-8", "backslashreplace")
    output = os.path.abspath(output)
    for attr in ("dot", "svg", "export"):
        if getattr(args, attr) is not None:
            setattr(args, attr, os.path.abspath(getattr(args, attr)))

    # The tree is named after the program and the process, as each child's is; its extra is a
    # dictionary of its own (Tree() without one shares a default with every such tree).
    pid = os.getpid()
    name = clean_id(program.name)
    tree = _vorel.Tree(tree_id(name, pid), {})
    tree.mode = MODES[args.mode]
    tree.extra.update({children.PID_KEY: pid, children.PROCESS_KEY: name})
    options: dict[str, Any] = {
        "c_calls": args.c_calls,
        "all_threads": args.all_threads,
        "gc": args.gc,
        "min_duration": args.min_duration,
        "include": args.include,
        "exclude": [*(args.exclude or []), children.OWN_FUNCTIONS, OWN_FUNCTIONS],
        "max_depth": args.max_depth,
    }
    try:
        recorder = children.make_recorder(tree, options, output)
    except ValueError as error:  # a clock that VOREL_CLOCK names but does not exist
        raise UserError(str(error)) from None
    plan = children.plan_for(output, name, tree.mode, options) if args.children else None
    end = MainEnd(recorder, output, args, plan, shown_output)
    if plan is not None:
        children.follow(plan)
    end.watch()
    outcome = run_program(program, recorder)
    if (
        isinstance(outcome, MemoryError)
        and recorder.lost_calls > 0
        and not raised_in(outcome, program.code)
    ):
        # Stopping raised it, not the program: the recording ran out of memory, the program
        # ended well. What was recorded is written and the summary says what was lost.
        end.recording_error = str(outcome)
        outcome = None
    # A child forked by the program that returns here ends its own recording; the outputs are
    # the parent's.
    is_parent = os.getpid() == end.pid
    if is_parent:
        end.write()
    else:
        children.finish_here()
    # The program's own last words first, as it would have shown them, then vorel's.
    status = 0
    if outcome is not None and not isinstance(outcome, SystemExit):
        flush_stdout()
        trimmed = program_traceback(outcome, program.code)
        sys.excepthook(type(outcome), outcome.with_traceback(trimmed), trimmed)
        status = EXIT_UNCAUGHT
    if is_parent:
        flush_stdout()
        end.report()
    if isinstance(outcome, KeyboardInterrupt):
        die_by(signal.SIGINT)  # as Python ends: by the signal, once everything is written
    failed = is_parent and end.failure is not None
    if isinstance(outcome, SystemExit):
        if failed and outcome.code in (None, 0):
            return EXIT_NOT_WRITTEN
        raise outcome  # the interpreter turns it into the exit status, as for the program
    return EXIT_NOT_WRITTEN if failed and status == 0 else status
