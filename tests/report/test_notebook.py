"""`%load_ext vorel` in an IPython shell (a child process): the magics record what they run in
the user's namespace and display the flame graph and top functions; trees and forests display
as HTML."""

from __future__ import annotations

import json
import textwrap

import pytest

pytest.importorskip("IPython")

SESSION = textwrap.dedent(
    r"""
    import json, sys
    from IPython.core.interactiveshell import InteractiveShell
    from IPython.utils.capture import capture_output

    shell = InteractiveShell.instance()
    results = {}

    def run(name, source):
        with capture_output() as captured:
            outcome = shell.run_cell(source, store_history=True)
        results[name] = {
            "html": [o.data.get("text/html", "") for o in captured.outputs],
            "stdout": captured.stdout,
            "error": repr(outcome.error_in_exec) if outcome.error_in_exec else None,
            "result": repr(outcome.result),
        }

    run("load", "%load_ext vorel")
    run("define", "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\nbase = 10")
    run("cell", "%%vorel -o cell.vtree --limit 1\nanswer = fib(base)\nprint('said', answer)")
    run("after", "answer, _vorel_tree.count > 100")
    run("line", "%vorel fib(12)")
    run("statement", "%vorel --limit 1 late = fib(3)")
    run("late", "late")
    run("raises", "%%vorel\nfib(5)\nraise KeyError('kept')")
    run("tree", "from IPython.display import display\ndisplay(_vorel_tree)")
    run("forest", "import vorel\nforest = vorel.Forest()\n"
        "for k in range(30): forest['w'][f'k{k}'] = _vorel_tree\ndisplay(forest)")
    run("usage", "%vorel")
    print(json.dumps(results))
    """
)


def test_magics_in_an_ipython_shell(run_in_tmp, tmp_path) -> None:
    done = run_in_tmp("-c", SESSION)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout.splitlines()[-1])
    assert all(results[name]["error"] is None for name in ("load", "define", "cell", "line")), (
        results
    )

    cell = results["cell"]
    assert cell["stdout"] == "said 55\n"
    (page,) = cell["html"]
    assert "<svg" in page and "__main__:fib" in page and "<script" not in page
    assert page.count("<tr>") == 1 + 1  # the heading and --limit rows (of two functions)
    assert (tmp_path / "cell.vtree").read_text().startswith("t1^")
    assert results["after"]["result"] == "(55, True)"  # the namespace is the user's

    assert results["line"]["result"] == "144"  # an expression's value comes back
    assert "__main__:fib" in results["line"]["html"][0]
    assert results["late"]["result"] == "2"
    assert results["statement"]["html"][0].count("<tr>") == 2

    # The cell's exception is the user's, and what ran before it is shown.
    assert results["raises"]["error"] == "KeyError('kept')"
    assert "__main__:fib" in results["raises"]["html"][0]

    tree_page = results["tree"]["html"][0]
    assert "vorel tree" in tree_page and "<svg" in tree_page
    forest_page = results["forest"]["html"][0]
    assert "1 ids, 30 trees" in forest_page and "10 more trees" in forest_page
    assert results["usage"]["error"].startswith("UsageError('%vorel STATEMENT")
