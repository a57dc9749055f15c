"""The one exception type that the command-line tool reports to its user."""

from __future__ import annotations


class UserError(Exception):
    """A mistake the user can fix (a missing file, a text that is not a tree text, ...).

    The tool prints its message as one line on stderr and exits with status 2; anything else that
    escapes a sub-command is a bug and keeps its traceback.
    """
