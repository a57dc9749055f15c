"""`vorel demo`: record the built-in sample workload, print it and write it to files."""

from __future__ import annotations

import argparse
import os
import shutil

import _vorel
from vorel import _analysis
from vorel.analysis import TreeSource, binary_stdout
from vorel.demo import record_demo
from vorel.dot_cmd import GRAPHVIZ, dot_text, render_svg
from vorel.treefile import write_text


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "demo",
        help="record a sample workload, print it and write demo.vtree, demo.dot (and demo.svg)",
        description=(
            "Record a built-in sample workload (one web request with nested activities, run on a "
            "simulated clock), print its outline and write demo.vtree (the tree text), demo.dot "
            "and, when Graphviz's 'dot' is installed, demo.svg."
        ),
    )
    parser.add_argument(
        "--dir", default=".", metavar="DIR", help="directory to write the files to (default: .)"
    )
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    tree = record_demo()
    text = _vorel.serialize_tree_(tree)
    source = TreeSource("the demo", text=text)
    print(tree)
    _analysis.outline(binary_stdout(), source.reader)
    counted = source.reader()
    counted.read_to_end()
    dropped = tree.count - counted.activities
    print(f"\n{tree.count} activities recorded, {dropped} zero-span ones dropped (concise mode).")
    os.makedirs(args.dir, exist_ok=True)
    tree_path, dot_path, svg_path = (
        os.path.normpath(os.path.join(args.dir, name))
        for name in ("demo.vtree", "demo.dot", "demo.svg")
    )
    write_text(tree_path, text)
    text = dot_text(tree, "circle")
    write_text(dot_path, text)
    written = [tree_path, dot_path]
    if shutil.which(GRAPHVIZ) is not None:
        render_svg(text, svg_path)
        written.append(svg_path)
    print("wrote " + ", ".join(written))
    if len(written) == 2:
        print(f"(install Graphviz to get {svg_path} as well)")
    print(f"try: vorel show {tree_path} --depth 2")
    print(f"     vorel export {tree_path} -o demo.json   (then open demo.json in ui.perfetto.dev)")
    return 0
