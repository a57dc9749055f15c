"""The one exception type that the command-line tool reports to its user, and the words of its
messages: names with control characters escaped, readers' faults said plainly."""

from __future__ import annotations

__all__ = ["UserError", "for_user", "plain_reason", "printable"]


class UserError(Exception):
    """A mistake the user can fix (a missing file, a text that is not a tree text, ...).

    The tool prints its message as one line on stderr and exits with status 2; anything else that
    escapes a sub-command is a bug and keeps its traceback.
    """


# C0 controls, DEL and the C1 controls (CSI among them) as repr() writes them: a name or a file
# name in a message cannot move the cursor, clear the screen or end the line.
_ESCAPES = {
    code: {"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(chr(code), f"\\x{code:02x}")
    for code in (*range(0x20), 0x7F, *range(0x80, 0xA0))
}


def printable(text: str) -> str:
    """`text` with its control characters escaped, for a message or a terminal."""
    return text.translate(_ESCAPES)


# The messages of the tree text readers of _vorel, whose words the format fixes after the
# standard library's number conversions, said for people (also after a field's name, as the
# analysis puts them: "mode: not a whole number (at byte 9)").
_READER_REASONS = {
    "invalid stoi argument": "not a whole number",
    "stoi argument out of range": "a whole number out of range",
    "invalid stoll argument": "not a whole number",
    "stoll argument out of range": "a whole number out of range",
    "invalid stod argument": "not a number",
    "stod argument out of range": "a number beyond the range of a double",
    "invalid string position": "the text ends inside the tree's extra record",
}


def plain_reason(reason: str) -> str:
    """A reader's message as a user reads it."""
    for said, meant in _READER_REASONS.items():
        if said in reason:
            reason = reason.replace(said, meant)
    return reason


def for_user(message: str) -> str:
    """A message of the tool as it is shown: readers' words said plainly, control characters
    escaped."""
    return printable(plain_reason(message))
