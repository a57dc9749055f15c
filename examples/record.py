"""Records a small tree of nested activities and prints it."""

import time

import _vorel

tree = _vorel.Tree("example")
tree.discover("request", time.time(), {"path": "/index"})
tree.discover("parse", time.time(), {})
time.sleep(0.01)
tree.finish("parse", time.time(), {})
tree.discover("query", time.time(), {"rows": 3})
time.sleep(0.02)
tree.finish("query", time.time(), {"cached": False})
tree.finish("request", time.time(), {"status": 200})

print(tree)
stack = [(tree.root, 0)]
while stack:
    node, level = stack.pop()
    print("  " * level + str(node))
    stack.extend((child, level + 1) for child in reversed(node.nodes))
