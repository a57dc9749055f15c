"""
Vorel (A Interval Tree Library for structural time series data)

Vorel is a high performance nary Interval Tree library designed for structural time series data.

"""

# Hand-written types of the native module. `python -m mypy.stubtest _vorel` checks them against
# the built module, tests/module/test_stub_docstrings.py the docstrings.
#
# Defaults shown as `{}` are single dictionaries made when the module loads and shared by every
# call that omits the argument.

from collections.abc import Sequence
from typing import Any, ClassVar, overload

from typing_extensions import Buffer

__version__: str
__author__: str
__date__: str
__credits__: str

class ForestStats:
    """
    ForestStats

    ForestStats contains many trees for system statistics collection.
    It is a map like data structure to store all the structural time series data and cache data.
    The mapping relation is defined as:
        id => key => interval tree

    """

    def __init__(self) -> None: ...
    def load_tpl(self, arg0: str, /) -> None: ...
    def get_dio_bytes_r(self) -> int: ...
    def get_dio_bytes_w(self) -> int: ...
    def get_sio_bytes_r(self) -> int: ...
    def get_sio_bytes_w(self) -> int: ...
    def get_nio_bytes_r(self) -> int: ...
    def get_nio_bytes_w(self) -> int: ...
    dio_bytes_r: int
    dio_bytes_w: int
    sio_bytes_r: int
    sio_bytes_w: int
    nio_bytes_r: int
    nio_bytes_w: int
    overhead_us: int
    enabled: bool
    attach_timestamp: bool
    vorel_tpl: str
    fast_fail: bool
    init_time_us: int
    def __getstate__(self) -> str: ...
    def __setstate__(self, arg0: str, /) -> None: ...

class Tree:
    """
    Tree

    In Vorel, tree is a nary interval tree, plus a stack and map. Different from the traditional BS, AVL, RB Tree or interval tree, tree in Vorel is a strictly insertion-time-ordered tree from top to bottom and from left to right. The values could be monotonic or not monotonic, which is marked by a `monotonic` member variable.

    """

    # Trees compare by value and are therefore unhashable.
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(
        self,
        tid: str = "",
        extra: dict[Any, Any] = {},
        monotonic: bool = True,
        capacity: int = 1024,
        zin_threshold: float = 1e-07,
    ) -> None: ...
    def is_valid(self) -> bool:
        """check if it is a valid vorel"""
    def get_root(self) -> Node | None: ...
    def add_node(self, node: Node | None = None) -> bool:
        """add a new complete node into the tree, and return true if added or false is not"""
    def discover(self, arg0: str, arg1: float, arg2: dict[Any, Any], /) -> None: ...
    def finish(self, arg0: str, arg1: float, arg2: dict[Any, Any], /) -> None: ...
    # Unlike object.__eq__, comparing with anything but a Tree raises TypeError.
    def __eq__(self, arg0: Tree, /) -> bool: ...  # type: ignore[override]
    def to_dot_string(self, node_shape: str = "circle") -> str: ...
    def non_mono(self) -> None:
        """mark tree as non-monotonic"""
    def deserialize(self, arg0: str, /) -> None:
        """deserialize string to a Tree object itself"""
    extra: dict[Any, Any]
    tid: str
    # None only when a caller assigned None.
    root: Node | None
    @property
    def stk(self) -> list[Node]: ...
    @stk.setter
    def stk(self, value: Sequence[Node], /) -> None: ...
    @property
    def mode(self) -> int:
        """
        0 - concise mode. do not record zero-span node [default]
        1 - verbose mode. record zero-span node when extra is not empty
        2 - debug mode. always record zero span node
        """
    @mode.setter
    def mode(self, value: int, /) -> None: ...
    @property
    def count(self) -> int:
        """the total number of the childen not including the virtual root node"""
    @count.setter
    def count(self, value: int, /) -> None: ...
    @property
    def depth(self) -> int:
        """the max depth of the nary tree, where virtual root has depth 1"""
    @depth.setter
    def depth(self, value: int, /) -> None: ...
    def __getstate__(self) -> str: ...
    def __setstate__(self, arg0: str, /) -> None: ...

class Node:
    """
    Node

    Node is a nary interval tree node with the following member variables:
        nid - node id, unique in a tree
        name - node name
        start - start value
        end - end value
        extra - a dictionary of extra information
        nodes - childen of the current node

    When value is time itself, the start and end are timestamps. When value is not time, for instance network traffic, the time stamp can be stored in the extra dictionary.
    """

    # The native signature is (name="", start, end, extra={}): start and end have no default
    # although name has one, which a Python signature cannot say. Two overloads describe it.
    @overload
    def __init__(self, name: str, start: float, end: float, extra: dict[Any, Any] = {}) -> None: ...
    @overload
    def __init__(self, *, start: float, end: float, extra: dict[Any, Any] = {}) -> None: ...
    nid: int
    extra: dict[Any, Any]
    start: float
    end: float
    @property
    def nodes(self) -> list[Node]: ...
    @nodes.setter
    def nodes(self, value: Sequence[Node], /) -> None: ...
    name: str
    def span(self) -> float: ...
    def append(self, arg0: Node, /) -> None:
        """append as current node's children by referencing"""
    def add_child(self, arg0: Node, /) -> None:
        """add as current node's children by shallow-copying"""
    def __getstate__(self) -> str: ...
    def __setstate__(self, arg0: str, /) -> None: ...

def nemo_transform(arg0: str | Buffer, /) -> str: ...
def nemo_recover(arg0: str, /) -> str: ...
def create_virtual_node_() -> Node: ...
def create_tmp_node() -> Node: ...
def create_tmp_tree() -> Tree: ...
def is_virtual_node_(arg0: Node, /) -> bool:
    """check if the node is virtual or not"""

def consolidate(arg0: Node, /) -> Node:
    """
    merge virtual nodes into one
    """

def time_s() -> int: ...
def time_ms() -> int: ...
def time_us() -> int: ...
def serialize_node_(arg0: Node | None, /) -> str: ...
def serialize_tree_(arg0: Tree, /) -> str: ...
def serialize_forest_(arg0: ForestStats, /) -> str: ...
def deserialize_node_(arg0: str, /) -> Node: ...
def deserialize_tree_(arg0: str, /) -> Tree: ...
def deserialize_forest_(arg0: str, /) -> ForestStats: ...
def mod(module_name: str = "", attr: str = "", verbose: bool = True) -> Any:
    """load python module with a string-type module_name, and optionally get its attribute(class/function...), without exception(None will be returned in case of exception)"""

def _exe(s: str = "", l: dict[str, Any] = {}) -> dict[str, Any]:
    """
    execute python statement s with locals dictionary l, and return l
    """

def uuid() -> str:
    """
    a fast uuid generator by caching.

    call uuid() for the first time will pre-generate 10240 uuids in memory

    call it before the business logic starts to run
    """
