"""Following the child processes of a program that `vorel trace` runs.

Each child records a tree of its own and writes it beside the main tree: for the output
`out.vtree`, the child with process id 1234 writes `out.1234.vtree` (the process id goes before
the extension). Children are followed however the program makes them:

- `os.fork`, and multiprocessing's "fork" start method: the child starts a recording of its own
  right after the fork, in a fork handler;
- multiprocessing's "spawn": the command line of the new interpreter gets a few lines in front
  that start the recording before multiprocessing takes over;
- "forkserver": the fork server starts the same way without recording itself, and each child it
  forks records as after `os.fork`.

A child's recording ends with the child: at interpreter exit, at `os._exit` (which ends the
children multiprocessing forks), or when the program returns in a forked child. The child then
writes its tree and adds one line to the run's index, a small file the main process made; from
the index the main process learns which trees belong to this run, for its summary and outputs.
Children of children are followed alike. Nothing is written to the program's output, and its
environment is left as it is.
"""

from __future__ import annotations

import atexit
import os
import sys

import _vorel
from vorel import _tracer
from vorel._tracer import Recorder
from vorel.errors import UserError, printable
from vorel.output import own_descriptor
from vorel.tracing import tree_id
from vorel.treefile import write_tree_text

# Every import here is time a program run by `vorel trace` waits for, children or not: what only
# children need (json, signal, tempfile) is imported when they do, and types only matter to type
# checkers.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# How many functions with the most self time each child reports to the main process.
TOP_REPORTED = 30
# The functions of this module stay out of the trees (a call excluded by name leaves its time to
# its caller): the process spawned, not a wrapper, is what a reader wants to see.
OWN_FUNCTIONS = f"{__name__}:*"
# Keys of a tree's `extra` written by `vorel trace`.
PID_KEY = "vorel.pid"
PARENT_KEY = "vorel.parent"
PROCESS_KEY = "vorel.process"
CHILDREN_KEY = "vorel.children"
# Written by the recording: where each function is defined, {name: [file, first line]}.
FUNCTIONS_KEY = "vorel.functions"


class Plan:
    """What a child needs to record itself; plain values, so that it can travel as a literal
    in the command line of a spawned interpreter (see `as_dict`)."""

    def __init__(
        self,
        root: str,  # the main output's absolute path without its extension
        suffix: str,  # the main output's extension
        index: str,  # the run's index file
        program: str,  # the program's name: a child's tree is named after it and its pid
        mode: int,
        options: dict[str, Any],  # keyword arguments of Recorder
    ) -> None:
        self.root = root
        self.suffix = suffix
        self.index = index
        self.program = program
        self.mode = mode
        self.options = options

    def as_dict(self) -> dict[str, Any]:
        """The keyword arguments that make this plan again."""
        return dict(vars(self))

    def tree_path(self, pid: int) -> str:
        return f"{self.root}.{pid}{self.suffix}"


class ChildReport:
    """One child's line of the index."""

    def __init__(
        self,
        pid: int,
        parent: int,
        name: str,
        path: str,
        activities: int,
        calls: int,
        threads: int,
        depth: int,
        top: list[tuple[str, int, float, float]],
        # The recording's table of functions (its FUNCTIONS_KEY), which tells the functions of
        # one name in different processes apart: the main process names them as the commands do.
        functions: dict[str, Any] | None = None,
    ) -> None:
        self.pid = pid
        self.parent = parent
        self.name = name
        self.path = path
        self.activities = activities
        self.calls = calls
        self.threads = threads
        self.depth = depth
        self.top = top
        self.functions = functions if isinstance(functions, dict) else {}

    def as_dict(self) -> dict[str, Any]:
        """The keyword arguments that make this report again."""
        return dict(vars(self))


def make_recorder(tree: _vorel.Tree, options: dict[str, Any], output: str) -> Recorder:
    """The recorder of a process whose tree goes to `output`: streamed to it (a journal beside it
    holds the calls that ended while the program runs, so memory stays bounded), unless
    `output` is no regular file or no journal can be made beside it."""
    try:
        regular = os.path.isfile(output) and own_descriptor(output) is None
        if os.path.exists(output) and not regular:
            # a device, a FIFO or a descriptor (-o /dev/stdout): no journal beside it
            raise OSError("not a regular file")
        return Recorder(tree, **options, build=False, stream_to=output)
    except OSError:
        return Recorder(tree, **options, build=False)


def plan_for(output: str, program: str, mode: int, options: dict[str, Any]) -> Plan:
    """The plan of a run whose main tree goes to `output` (absolute), with a new index."""
    root, suffix = os.path.splitext(output)
    return Plan(root, suffix, _new_index(), program, mode, dict(options))


def _new_index() -> str:
    """A new empty file for the run's index, private to the user. Made as tempfile.mkstemp
    would, in $TMPDIR or /tmp, without the time it takes to import tempfile; tempfile itself
    when neither will do."""
    folder = os.environ.get("TMPDIR") or "/tmp"
    for _ in range(10):
        path = os.path.join(folder, f"vorel-children-{os.urandom(6).hex()}.jsonl")
        try:
            descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue
        except OSError:
            break
        os.close(descriptor)
        return path
    import tempfile

    descriptor, path = tempfile.mkstemp(prefix="vorel-children-", suffix=".jsonl")
    os.close(descriptor)
    return path


# The plan of the run this process belongs to, once following began here.
_plan: Plan | None = None
# This process's own recording, when it is a child.
_session: _Session | None = None
_real_exit = os._exit


def follow(plan: Plan) -> None:
    """Follows the children that this process makes from now on (the main process calls this
    before the program runs)."""
    global _plan
    first = _plan is None
    _plan = plan
    if first:
        # A forked child's recording starts in our fork handler; threading's own handler, which
        # makes the forking thread the child's main thread, must run before it and so be
        # registered first, with the module's import.
        import threading  # noqa: F401

        os.register_at_fork(after_in_child=_forked)
        atexit.register(finish_here)
        os._exit = _exit  # type: ignore[assignment]
        import _posixsubprocess

        original = _posixsubprocess.fork_exec

        def fork_exec(args: Any, *rest: Any) -> Any:
            return original(_with_start(args), *rest)

        _posixsubprocess.fork_exec = fork_exec


def collect(plan: Plan) -> list[ChildReport]:
    """In the main process after the run: the children that wrote their trees, from the index,
    which is then removed (children still running afterwards write their trees all the same)."""
    reports: list[ChildReport] = []
    try:
        with open(plan.index, encoding="utf-8") as stream:
            lines = stream.readlines()
        os.unlink(plan.index)
    except OSError:
        return []
    if not lines:
        return []
    import json

    for line in lines:
        try:
            fields = json.loads(line)
            report = ChildReport(**fields)
            report.top = [(str(n), int(c), float(t), float(s)) for n, c, t, s in report.top]
        except (ValueError, TypeError):
            continue  # a line cut short by a child that died while writing it
        reports.append(report)
    return reports


def finish_here() -> bool:
    """Ends this process's own recording and writes its tree, if it is a followed child; True
    then. Does nothing in the main process and when done already."""
    session = _session
    if session is None or session.pid != os.getpid():
        return False
    session.finish()
    return True


def terminated_here(signum: int, frame: object) -> bool:
    """For a signal handler that a followed child inherited from its parent: ends the child's
    recording as its own handler would, writing its tree first. True when the writing was
    under way: the signal then ends the process once the tree is written, and the caller must
    let it go on; False when this process has no recording of its own."""
    session = _session
    if session is None or session.pid != os.getpid():
        return False
    session.terminated(signum, frame)  # returns only while the tree is being written
    return True


def recorded_processes(tree: _vorel.Tree, folder: str) -> list[tuple[str, int, str]]:
    """(process name, pid, tree file) of the children that the main tree of a run lists, whose
    files are in `folder` (where the main tree is); [] for any other tree."""
    listed = tree.extra.get(CHILDREN_KEY)
    found = []
    if isinstance(listed, list):
        for entry in listed:
            if isinstance(entry, list) and len(entry) == 4:
                pid, _, name, file = entry
                if isinstance(pid, int) and isinstance(name, str) and isinstance(file, str):
                    found.append((name, pid, os.path.join(folder, os.path.basename(file))))
    return found


# --- in the children ---------------------------------------------------------------------------


def spawned(plan: dict[str, Any]) -> None:
    """Start of an interpreter that multiprocessing spawned for the run: records it."""
    _begin(Plan(**plan), record=True)


def serve_forks(plan: dict[str, Any]) -> None:
    """Start of multiprocessing's fork server: follows the children it forks, unrecorded."""
    _begin(Plan(**plan), record=False)


def _begin(plan: Plan, record: bool) -> None:
    global _session
    try:
        follow(plan)
        if record:
            _session = _Session(plan, "spawned")
    except Exception as error:  # the program runs on, unrecorded
        _warn(f"cannot record process {os.getpid()}: {error}")


def _forked() -> None:
    global _session
    plan = _plan
    if plan is None:
        return
    _session = None  # the parent's, copied by the fork
    try:
        _session = _Session(plan, "fork")
    except Exception as error:
        _warn(f"cannot record process {os.getpid()}: {error}")


def _exit(status: int) -> None:
    finish_here()
    _real_exit(status)


def _with_start(args: Any) -> Any:
    """Multiprocessing's command line for a new interpreter, with the start of a recording in
    front of its code; any other command line unchanged."""
    plan = _plan
    if plan is None or not isinstance(args, (list, tuple)) or "-c" not in args:
        return args
    at = list(args).index("-c") + 1
    code = args[at] if at < len(args) else None
    if not isinstance(code, str):
        return args
    if code.startswith("from multiprocessing.spawn import spawn_main"):
        entry = "spawned"
    elif code.startswith("from multiprocessing.forkserver import main"):
        entry = "serve_forks"
    else:
        return args
    start = (
        "try:\n"
        "    import vorel.children\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        f"    vorel.children.{entry}({plan.as_dict()!r})\n"
    )
    changed = list(args)
    changed[at] = start + code
    return changed


def _warn(message: str) -> None:
    try:
        print(f"vorel trace: warning: {printable(message)}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


class _Session:
    """The recording of one child process, from its start to its end.

    A child ended by SIGTERM (multiprocessing's `terminate`, which a pool used as a context
    manager sends to its workers) writes its tree first, when the program left that signal to
    its default action; then the signal ends it as before. A native watcher makes sure the
    handler runs even when the signal comes just as the main thread blocks (see
    `vorel._tracer.watch_sigterm`).
    """

    def __init__(self, plan: Plan, kind: str) -> None:
        # Everything the end of the recording needs is imported now: the end may come as a
        # signal in the middle of one of the program's imports, where importing more could meet
        # a module that is only half made (json would find `re` so while the program imports it).
        import json
        import signal

        self.dumps = json.dumps
        self.plan = plan
        self.kind = kind  # how the process was made, for its name when multiprocessing has none
        self.pid = os.getpid()
        self.parent = os.getppid()
        self.state = "recording"  # then "writing", then "written"
        self.signalled = False  # SIGTERM came while the tree was being written
        self.tree = _vorel.Tree(tree_id(plan.program, self.pid), {PID_KEY: self.pid})
        self.tree.mode = plan.mode
        self.recorder = make_recorder(self.tree, plan.options, plan.tree_path(self.pid))
        handler = signal.getsignal(signal.SIGTERM)
        # A fork inherits its parent's session handler, which stands for the default action.
        if handler is signal.SIG_DFL or isinstance(getattr(handler, "__self__", None), _Session):
            signal.signal(signal.SIGTERM, self.terminated)
            _tracer.watch_sigterm()
        self.recorder.start()

    def terminated(self, signum: int, frame: object) -> None:
        if self.pid != os.getpid():  # the parent's session, in a fork that has none yet
            self.die_by(signum)
        _tracer.sigterm_taken_over()
        if self.state == "writing":
            self.signalled = True  # the signal ends the process once the tree is written
            return
        self.finish()
        self.die_by(signum)

    def die_by(self, signum: int) -> None:
        import signal

        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    def finish(self) -> None:
        if self.state != "recording":
            return
        self.state = "writing"
        try:
            self.write()
        finally:
            self.state = "written"
            if self.signalled:
                import signal

                self.die_by(signal.SIGTERM)

    def write(self) -> None:
        try:
            self.recorder.stop()
        except MemoryError as error:
            if not self.recorder.lost_calls:
                _warn(f"the recording of process {self.pid} failed: {error}")
                return
            # The recording ran out of memory: what it holds is written all the same.
            _warn(f"process {self.pid}: {error}")
        except Exception as error:
            _warn(f"the recording of process {self.pid} failed: {error}")
            return
        name = _process_name(f"{self.plan.program} ({self.kind})")
        self.tree.extra.update({PARENT_KEY: self.parent, PROCESS_KEY: name})
        path = self.plan.tree_path(self.pid)
        try:
            write_tree_text(self.recorder, path)
        except UserError as error:
            _warn(str(error))
            return
        report = ChildReport(
            pid=self.pid,
            parent=self.parent,
            name=name,
            path=path,
            activities=self.recorder.activities,
            calls=self.recorder.calls,
            threads=self.recorder.threads,
            depth=self.recorder.depth,
            top=self.recorder.top_functions(TOP_REPORTED),
            functions=self.tree.extra.get(FUNCTIONS_KEY),
        )
        line = self.dumps(report.as_dict()) + "\n"
        try:
            # No O_CREAT: once the main process has gone, there is no index to add to.
            descriptor = os.open(self.plan.index, os.O_WRONLY | os.O_APPEND)
        except OSError:
            return
        try:
            os.write(descriptor, line.encode("utf-8", "surrogateescape"))
        except OSError:
            pass
        finally:
            os.close(descriptor)


def _process_name(fallback: str) -> str:
    """The name multiprocessing gave this process, else `fallback`."""
    multiprocessing = sys.modules.get("multiprocessing")
    if multiprocessing is not None:
        try:
            name = multiprocessing.current_process().name
        except Exception:
            name = None
        if isinstance(name, str) and name != "MainProcess":
            return name
    return fallback
