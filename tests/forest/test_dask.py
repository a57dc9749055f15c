"""Recording Dask tasks on a real cluster of two worker processes."""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator

import cloudpickle
import pytest
from distributed import Client, LocalCluster

import vorel.dask
from vorel import Forest

# The workers cannot import this test module: its functions travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

# The plugin is Python code over the recorder and forest records, whose native parts the
# sanitized run tests on their own; a cluster of sanitized interpreters would only cost time.
pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""), reason="Dask cluster left to the Release run"
)


def offset(x: int) -> int:
    return sum(range(x)) % 7


def square(x: int) -> int:
    return (x + offset(x)) ** 2


def fail(x: int) -> int:
    raise ValueError(f"task {x} fails")


def names_below(node) -> set[str]:  # type: ignore[no-untyped-def]
    names, stack = set(), list(node.nodes)
    while stack:
        node = stack.pop()
        names.add(node.name)
        stack.extend(node.nodes)
    return names


@pytest.fixture
def client(vorel_env: dict[str, str], monkeypatch: pytest.MonkeyPatch) -> Iterator[Client]:
    """Two worker processes that import this tree's package."""
    monkeypatch.setenv("PYTHONPATH", vorel_env["PYTHONPATH"])
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=2,
            processes=True,
            dashboard_address=":0",  # a free port: suites may run side by side
            worker_dashboard_address=None,
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def test_tasks_are_recorded_on_their_workers(client: Client) -> None:
    plain = client.gather(client.map(square, range(20), key=[f"plain-{n}" for n in range(20)]))

    client.register_plugin(vorel.dask.VorelPlugin())
    keys = [f"square-{n}" for n in range(19)] + [("square", 19)]
    recorded = client.gather(client.map(square, range(20), key=keys))
    failing = client.submit(fail, 3, key="fail-3")
    with pytest.raises(ValueError, match="^task 3 fails$"):
        failing.result()
    assert recorded == plain

    forest = vorel.dask.gather(client, clear=True)
    assert isinstance(forest, Forest)
    assert set(forest) <= set(client.scheduler_info()["workers"])
    by_key = {key: tree for _, trees in forest.items() for key, tree in trees.items()}
    assert sorted(by_key) == sorted([*map(str, keys), "fail-3"])
    for key, tree in by_key.items():
        (task,) = tree.root.nodes
        assert task.name == key and task.end >= task.start
        names = names_below(task)
        function = "fail" if key == "fail-3" else "square"
        assert f"{__name__}:{function}" in names, (key, names)
        if function == "square":
            assert f"{__name__}:offset" in names
    assert len(vorel.dask.gather(client)) == 0  # cleared
