"""The commands on inputs that are not what they claim: endless sources, texts cut short, spans
at the ends of the float range."""

from __future__ import annotations

import csv
import io
import json
import math
import os
import re
import resource
import subprocess
import sys

import pytest

import _vorel
from vorel.cli import main
from vorel.treefile import start_fault

# ASan reserves its shadow memory as address space, which a limit on it would refuse.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def _limit_memory() -> None:
    # A reader that tries to hold an endless source fails here instead of taking the machine.
    if not SANITIZED:
        limit = 2 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


COMMANDS = [
    ["show", "{source}"],
    ["top", "{source}"],
    ["flame", "--folded", "{source}"],
    ["dot", "{source}"],
    ["dot", "--merged", "{source}"],
    ["export", "{source}"],
]


@pytest.mark.parametrize(
    "args",
    [
        *[
            [arg.format(source=source) for arg in args]
            for source in ("/dev/zero", "-")
            for args in COMMANDS
        ],
        ["diff", "/dev/zero", "/dev/zero"],
        ["merge", "out.vforest", "/dev/zero"],
    ],
    ids=" ".join,
)
def test_an_endless_source_is_refused_at_its_first_bytes(vorel_env, tmp_path, args):
    with open("/dev/zero", "rb") as zeros:
        done = subprocess.run(
            [sys.executable, "-m", "vorel", *args],
            stdin=zeros,
            cwd=tmp_path,
            env=vorel_env,
            capture_output=True,
            text=True,
            preexec_fn=_limit_memory,
            timeout=120,
            check=False,
        )
    assert done.returncode == 2, done.stderr[-2000:]
    assert done.stderr.startswith("vorel: error: /dev/zero ") or done.stderr.startswith(
        "vorel: error: standard input "
    )
    assert "not a tree text" in done.stderr or "nor a tree text" in done.stderr
    assert done.stderr.count("\n") == 1


VALID = "t1^x,,0,1,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]"


@pytest.mark.parametrize(
    ("text", "refused"),
    [
        (VALID, False),
        (VALID.replace("t1^", "t01^"), False),
        (VALID.replace("t1^", "t \t+1junk^"), False),  # the version reads like stoi
        (VALID.replace("t1^", "x1^"), True),
        (VALID.replace("t1^", "t2^"), True),
        (VALID.replace("t1^", "t-1^"), True),
        (VALID.replace("t1^", "tv1^"), True),
        (VALID.replace("t1^x,", "t1x,^"), True),  # a ',' before the '^'
        ("\0" * 100, True),
    ],
)
def test_only_first_bytes_that_no_reader_takes_are_refused(text, refused):
    """The check of the first bytes refuses nothing that deserialize_tree_ reads."""
    assert (start_fault(text.encode()) is not None) == refused
    if refused:
        with pytest.raises((ValueError, IndexError)):
            _vorel.deserialize_tree_(text)
    else:
        _vorel.deserialize_tree_(text)
    # However few of them there are, the verdict is the same or not yet given.
    for end in range(1, len(text)):
        assert start_fault(text[:end].encode()) in (None, start_fault(text.encode()))


NAMES = ["a\rb", "c\nd", 'e"f"', "plain"]


@pytest.mark.parametrize("command", ["top", "diff"])
def test_csv_rows_keep_names_with_line_breaks_whole(
    tree_file, tmp_path, make_text, capsys, command
):
    text = make_text([(name, float(n), n + 0.5, []) for n, name in enumerate(NAMES)])
    path = str(tmp_path / tree_file(text))
    files = [path, path] if command == "diff" else [path]
    assert main([command, *files, "--csv"]) == 0
    out = capsys.readouterr().out
    assert "\r\n" not in out and out.endswith("\n")
    rows = list(csv.reader(io.StringIO(out, newline="")))
    assert sorted(row[0] for row in rows[1:]) == sorted(NAMES)


HEAD = "t1^x,,0,1,2,1,1e-07,"
ROOT = "%n1*[None,inf,inf,0$0#"
LIBRARY_WORDS = ("stoi", "stoll", "stod", "string position")


@pytest.mark.parametrize(
    ("text", "said"),
    [
        ("t1^x,,zz,1,2,1,1e-07,0#" + ROOT + "]", "not a whole number"),
        (HEAD + "0#" + ROOT + "[a,zz,1.0,1$0#]]", "not a number"),
        ("t1^x,,0,99999999999,2,1,1e-07,0#" + ROOT + "]", "out of range"),
        (HEAD + "0#" + ROOT + "[a,1e999,1.0,1$0#]]", "beyond the range of a double"),
        (HEAD + "50#{}%n1*[]", ""),
    ],
)
@pytest.mark.parametrize(
    "command", [["show"], ["top"], ["flame", "--folded"], ["dot"], ["dot", "--merged"], ["export"]]
)
def test_faults_of_a_text_are_told_in_plain_words(tmp_path, capsys, command, text, said):
    """No words of the standard library's number conversions reach the user."""
    path = tmp_path / "bad.vtree"
    path.write_text(text + "\n")
    assert main([*command, str(path)]) == 2
    error = capsys.readouterr().err.splitlines()[-1]  # after a warning of its extra record
    assert error.startswith(f"vorel: error: {path} is not a valid tree text") and said in error
    assert not any(word in error for word in LIBRARY_WORDS), error


def test_control_characters_are_escaped_in_messages(tmp_path, capsys):
    # A record's bytes in an error, an extra record that does not read back in a warning.
    path = tmp_path / "bad.vtree"
    path.write_text(HEAD + "0#" + ROOT + "\x1bc]\n")
    assert main(["top", str(path)]) == 2
    err = capsys.readouterr().err
    assert "\x1b" not in err and "\\x1b" in err
    body = "{'k\x1bc': <object object>}"
    bad_extra = HEAD + "0#" + ROOT + f"[a\x1bc,1.0,2.0,1${len(body)}#{body}]]"
    path.write_text(bad_extra + "\n")
    for command in (["dot"], ["export"]):
        assert main([*command, str(path)]) == 0
        out, err = capsys.readouterr()
        assert err.startswith(f"vorel: {path}: warning: {{'k\\x1bc': <object object>}}, error: ")
        assert "\x1b" not in err and "warning" not in out


def test_the_trace_summary_escapes_control_characters_in_names(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(
        "import time\n\ndef f():\n    time.sleep(0.02)\n\n"
        "f.__code__ = f.__code__.replace(co_qualname='clear\\x1bc\\x9b2J')\nf()\n"
    )
    done = run_in_tmp("-m", "vorel", "trace", "--mode", "verbose", "prog.py")
    assert done.returncode == 0, done.stderr
    assert "__main__:clear\\x1bc\\x9b2J" in done.stderr
    assert "\x1b" not in done.stderr and "\x9b" not in done.stderr


# A recording whose writer stopped after c: main and b are still open, their "]" never came.
CUT = HEAD + "0#" + ROOT + "[main,0.0,5.0,1$0#[a,1.0,2.0,2$0#][b,3.0,0.0,3$0#[c,3.5,4.5,4$0#]"


@pytest.mark.parametrize("line_end", ["", "\n"], ids=["bare", "line-end"])
@pytest.mark.parametrize(
    "command",
    [
        ["show"],
        ["top"],
        ["flame", "--folded"],
        ["dot"],
        ["dot", "--merged"],
        ["export"],
        ["export", "--format", "speedscope"],
        ["diff", "{file}"],
    ],
    ids=lambda command: "-".join(command[:3:2]),
)
def test_a_text_cut_short_is_read_with_one_warning(tmp_path, capsys, command, line_end):
    path = tmp_path / "cut.vtree"
    path.write_text(CUT + line_end)
    args = [arg.format(file=path) for arg in command]
    assert main([args[0], str(path), *args[1:]]) == 0
    out, err = capsys.readouterr()
    warning = (
        f"vorel: warning: {path}: the text ends inside 2 open activities and may be cut short; "
        "what is there is read, and the activities still open end where it ends\n"
    )
    assert err == warning * (2 if command[0] == "diff" else 1)  # diff reads it twice
    assert "c" in out or command[0] in ("dot", "flame")


def test_a_forest_tree_cut_short_is_named_in_the_warning(tmp_path, capsys):
    import vorel.forest as vf

    payload = b"w\nk\n" + CUT.encode() + b"\n"
    path = tmp_path / "f.vforest"
    path.write_bytes(vf.MAGIC + vf._framed(b"t", b"1 1 %d p" % len(CUT), payload))
    assert main(["top", str(path)]) == 0
    err = capsys.readouterr().err
    assert err.startswith(f"vorel: warning: {path}['w']['k']: the text ends inside 2 open")


def test_show_gives_open_activities_the_intervals_of_the_other_views(tmp_path, capsys):
    """b and d are still open (their ends before their starts): b lasts as long as what it
    holds, d not at all; show's rows are the export's events."""
    nodes = (
        "[main,0.0,200.0,1$0#[a,1.0,2.0,2$0#][b,100.0,0.0,3$0#[c,100.5,101.0,4$0#]]"
        "[d,102.0,0.0,5$0#]]"
    )
    path = tmp_path / "open.vtree"
    path.write_text(HEAD + "0#" + ROOT + nodes + "]\n")
    assert main(["show", str(path)]) == 0
    rows = capsys.readouterr().out.splitlines()[2:]
    shown = {
        row.split()[-1]: (round(float(row.split()[0]) * 1e6), round(float(row.split()[1]) * 1e6))
        for row in rows[1:]
    }
    assert main(["export", str(path), "-o", str(tmp_path / "t.json")]) == 0
    events = json.loads((tmp_path / "t.json").read_text())["traceEvents"]
    assert shown == {event["name"]: (event["ts"], event["dur"]) for event in events}
    assert shown["b"] == (100_000_000, 1_000_000) and shown["d"] == (102_000_000, 0)


EXTREMES = {
    "±1e308": [("f0", -1e308, 1e308), ("f1", 0.0, 1.0)],  # a span beyond the largest number
    "1e308+7e307": [("f0", 0.0, 1e308), ("f1", 1e308, 1.7e308)],  # a total near it
    "inf end": [("f0", 0.0, math.inf), ("f1", 1.0, 2.0)],
    "nan end": [("f0", 0.0, math.nan), ("f1", 1.0, 2.0)],
}


@pytest.mark.parametrize("spans", EXTREMES.values(), ids=EXTREMES.keys())
@pytest.mark.parametrize(
    "command",
    [
        ["top"],
        ["top", "--csv"],
        ["show"],
        ["flame", "-o", "{tmp}/f.svg"],
        ["flame", "--folded"],
        ["dot", "--merged"],
        ["diff", "{file}"],
    ],
    ids=lambda command: "-".join(command[:2]).replace("-{tmp}/f.svg", ""),
)
def test_spans_at_the_ends_of_the_float_range(tmp_path, capsys, make_text, command, spans):
    """No crash, no "nan%", no number written out in 300 digits, no empty graph: a figure that
    says nothing is left blank or refused in one line."""
    path = tmp_path / "x.vtree"
    path.write_text(make_text([(name, start, end, []) for name, start, end in spans]) + "\n")
    args = [arg.format(tmp=tmp_path, file=path) for arg in command]
    status = main([args[0], str(path), *args[1:]])
    out, err = capsys.readouterr()
    assert status in (0, 2), err
    if status == 2:
        assert err.startswith("vorel: error: ") and err.count("\n") == 1
    written = (
        out + err + (tmp_path / "f.svg").read_text() if (tmp_path / "f.svg").exists() else out + err
    )
    assert "nan%" not in written and not re.search(r"\d{20}", written)
    if command == ["dot", "--merged"] and status == 0:
        assert "label=" in out  # a node at least


def test_dot_merged_refuses_to_draw_an_empty_graph(tmp_path, capsys, make_text):
    path = tmp_path / "x.vtree"
    path.write_text(make_text([("f0", 0.0, 1.0, []), ("f1", 1.0, 2.0, [])]) + "\n")
    assert main(["dot", "--merged", "--min-share", "60", str(path)]) == 2
    assert capsys.readouterr().err == (
        f"vorel: error: {path}: no function takes 60% of the run or more "
        "(--min-share 0 draws them all)\n"
    )


@pytest.mark.parametrize("size", [600_000_000, 10**14])
def test_a_journal_record_claiming_more_than_the_file_holds(vorel_env, tmp_path, size):
    """A streamed recording's journal is read as damaged where a size claims more bytes than
    the file holds, without making room for them."""
    path = tmp_path / "run.vtree.journal"
    path.write_bytes(b"vorel journal 1\nH %d\nxx" % size)
    done = subprocess.run(
        [sys.executable, "-m", "vorel", "top", str(path)],
        env=vorel_env,
        capture_output=True,
        text=True,
        preexec_fn=_limit_memory,
        timeout=120,
        check=False,
    )
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr
