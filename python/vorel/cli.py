"""The `vorel` command-line tool: one argparse sub-command per module.

Every module named in `COMMANDS` exposes `add_parser(subparsers)`, which adds its sub-command
and binds the function to run with `set_defaults(run=...)`. The function takes the parsed
arguments and returns the exit status. Adding a sub-command means adding a module and one line
to the table below.

Only the module of the command given is imported: `vorel trace` runs a program, and whatever
the tool imports before it is time the program waits. The full table is built for `vorel
--help` and for a command line that names no known command.
"""

from __future__ import annotations

import argparse
import importlib
import io
import os
import signal
import sys
from collections.abc import Sequence

from vorel.errors import UserError, for_user
from vorel.output import SignalExit, die_by
from vorel.streams import flush_stdout, guard_standard_streams, print_error

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

PROG = "vorel"
EXIT_USER_ERROR = 2

# Sub-command name: its module. Order is the order of `vorel --help`.
COMMANDS: dict[str, str] = {
    "demo": "vorel.demo_cmd",
    "trace": "vorel.trace_cmd",
    "show": "vorel.show_cmd",
    "top": "vorel.top_cmd",
    "flame": "vorel.flame_cmd",
    "dot": "vorel.dot_cmd",
    "export": "vorel.export_cmd",
    "html": "vorel.html_cmd",
    "merge": "vorel.merge_cmd",
    "diff": "vorel.diff_cmd",
}


def terminal_columns() -> int:
    """The width of the terminal, as shutil.get_terminal_size() tells it (COLUMNS first, 80 when
    there is no terminal); shutil itself is not imported, for the time its imports take."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    stdout = sys.__stdout__
    if columns <= 0 and stdout is not None:
        try:
            columns = os.get_terminal_size(stdout.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class HelpFormatter(argparse.HelpFormatter):
    """argparse's help layout, at the width of the terminal."""

    def __init__(
        self,
        prog: str,
        indent_increment: int = 2,
        max_help_position: int = 24,
        width: int | None = None,
    ) -> None:
        if width is None:
            width = terminal_columns() - 2
        super().__init__(prog, indent_increment, max_help_position, width)


class ArgumentParser(argparse.ArgumentParser):
    """An argparse parser with our help formatter, for the tool and each sub-command."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(*args, **kwargs)


def build_parser(command: str | None = None) -> argparse.ArgumentParser:
    """The parser of `command` alone when it is one of ours, else of every command."""
    parser = ArgumentParser(
        prog=PROG,
        description="Record, inspect and convert vorel interval trees.",
    )
    subparsers = parser.add_subparsers(
        title="commands", metavar="COMMAND", required=True, parser_class=ArgumentParser
    )
    modules = [COMMANDS[command]] if command in COMMANDS else COMMANDS.values()
    for name in modules:
        importlib.import_module(name).add_parser(subparsers)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    if argv is None and arguments[:1] != ["trace"]:
        # The tool run as a program owns the process's standard streams: a closed or full one
        # is reported as one line, never as a traceback. A traced program gets them as Python
        # gives them.
        guard_standard_streams()
    # Tree texts and outlines hold emoji and any names: a terminal that cannot show a character
    # gets an escape instead of a UnicodeEncodeError.
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="backslashreplace")
    parser = build_parser(arguments[0] if arguments else None)
    program: list[str] | None = None
    if arguments[:1] == ["trace"]:
        # Everything from the traced program on is the program's own, as for `python`.
        from vorel.trace_cmd import split_argv

        own, program = split_argv(arguments[1:])
        arguments = ["trace", *own]
    args = parser.parse_args(arguments)
    if program is not None:
        args.program = program
    try:
        status: int = args.run(args)
        flush_stdout()  # on a guarded stdout, a full disk is reported now, not at exit
    except UserError as error:
        print_error(f"{PROG}: error: {for_user(str(error))}")
        return EXIT_USER_ERROR
    except BrokenPipeError:
        # The reader went away (`vorel show big.vtree | head`): stop quietly, and keep the
        # interpreter from failing again while it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        if program is not None:
            die_by(signal.SIGINT)  # a traced program ends as Python ends it
        return 130
    except SignalExit as stop:
        # SIGTERM or SIGHUP while a file was written: its temporary file is gone; the process
        # ends by the signal, as it would have.
        die_by(stop.signum)
    return status
