"""Native call recorder of the vorel package."""

from types import CodeType
from typing import Any, Literal

import _vorel

def stack_top(tree: _vorel.Tree) -> tuple[int, _vorel.Node | None]:
    """the size of the tree's stack and its top node (None when empty), without copying the stack into a list"""

class Recorder:
    """Records the calls made on the current thread into a Tree.

    Every Python function call becomes an activity named "module:qualname", opened by discover
    when the call starts and closed by finish when it returns, with values in seconds from the
    monotonic clock (time.monotonic). Each run of a generator or coroutine, from a resume to the
    next suspension, is an activity of its own. Built-in functions are recorded too when c_calls
    is true. Calls still open when recording stops are finished at the stop time.

    All recorded activities share one empty extra dictionary; give a node a dictionary of its own
    before putting data into it. While recording, change the tree only from outside the recorded
    calls: the recorder closes only the nodes it opened, and leaves a tree it finds changed alone.
    """

    def __init__(self, tree: _vorel.Tree, *, c_calls: bool = False) -> None: ...
    @property
    def tree(self) -> _vorel.Tree:
        """the tree being recorded into"""
    @property
    def c_calls(self) -> bool:
        """whether built-in function calls are recorded"""
    @property
    def active(self) -> bool:
        """whether the recorder is between start() and stop()"""
    def start(self) -> None:
        """start recording the calls of the current thread"""
    def stop(self) -> None:
        """stop recording; calls still open are finished now. Raises the error that ended the recording early, if one did"""
    def run(self, code: CodeType, globals: dict[str, Any]) -> Any:
        """record one run of a code object in the given globals, like exec(code, globals)"""
    def __enter__(self) -> _vorel.Tree: ...
    def __exit__(self, *args: object) -> Literal[False]: ...
