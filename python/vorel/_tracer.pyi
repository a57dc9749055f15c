from types import CodeType
from typing import Any, Literal

import _vorel

def stack_top(tree: _vorel.Tree) -> tuple[int, _vorel.Node | None]:
    """the size of the tree's stack and its top node (None when empty), without copying the stack into a list"""

class Recorder:
    """Records the calls made on the current thread into a Tree."""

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
        """stop recording; calls still open are finished now"""
    def run(self, code: CodeType, globals: dict[str, Any]) -> Any:
        """record one run of a code object in the given globals, like exec(code, globals)"""
    def __enter__(self) -> _vorel.Tree: ...
    def __exit__(self, *args: object) -> Literal[False]: ...
