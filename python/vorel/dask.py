"""Recording Dask tasks where they run: `VorelPlugin` and `gather`.

    from distributed import Client
    import vorel.dask

    client = Client(...)
    client.register_plugin(vorel.dask.VorelPlugin())
    ...  # compute as usual
    forest = vorel.dask.gather(client)  # forest[worker address][task key] = tree

On every worker, each task that runs on an executor thread is recorded on that thread as its own
tree: one activity named after the task key (`str` of the key for tuple keys), with the calls the
task makes under it, timed like `vorel.record` (seconds of the monotonic clock). Results, errors
and the task's own timings are those of a run without the plugin, apart from the tracing
overhead; a task whose recording cannot start (another profiler owns the thread) runs
unrecorded. Coroutine tasks, which run on the worker's event loop, are not recorded.

The plugin runs the task through the worker's `distributed.worker._run_task`, the function a
worker calls on the executor thread with the task's key, which it wraps once per process.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from typing import Any

try:
    import distributed
    import distributed.worker
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError as error:  # the extra "dask" brings it
    raise ImportError('vorel.dask needs Dask: pip install "vorel[dask]"') from error

import _vorel
from vorel._tracer import Recorder
from vorel.forest import Forest, loads

__all__ = ["VorelPlugin", "gather"]

PLUGIN_NAME = "vorel"
_wrap_lock = threading.Lock()


def _key_name(key: object) -> str:
    return key if isinstance(key, str) else str(key)


class _RecordedTask:
    """Calls the task as the worker would, recording the calls it makes into a tree of its own."""

    def __init__(self, task: Callable[[Any], Any], key: object, plugin: VorelPlugin) -> None:
        self.task = task
        self.key = key
        self.plugin = plugin

    def __call__(self, data: Any) -> Any:
        name = _key_name(self.key)
        tree = _vorel.Tree(name)
        try:
            # Activity names cannot hold commas when they are opened (tuple keys do): the
            # activity gets the key's name once it is closed.
            tree.discover("task", time.monotonic(), {})
            activity = tree.stk[-1]
            recorder = Recorder(tree, all_threads=False)
            recorder.start()
        except Exception:
            return self.task(data)
        try:
            return self.task(data)
        finally:
            try:
                recorder.stop()
            except Exception:
                pass  # an error of the recording must not become the task's
            tree.mode = 2  # keep the task's activity even when it took no measurable time
            tree.finish("task", time.monotonic(), {})
            tree.mode = 0
            activity.name = name
            self.plugin.trees[name] = tree


_original_run_task: Callable[..., Any] | None = None


def _run_task(
    task: Any, data: Any, execution_state: Any, key: Any, *args: Any, **kwargs: Any
) -> Any:
    """distributed.worker._run_task, with the task recorded when its worker has the plugin."""
    assert _original_run_task is not None
    worker = execution_state.get("worker") if isinstance(execution_state, dict) else None
    plugin = getattr(worker, "plugins", {}).get(PLUGIN_NAME)
    if isinstance(plugin, VorelPlugin):
        task = _RecordedTask(task, key, plugin)
    return _original_run_task(task, data, execution_state, key, *args, **kwargs)


def _wrap_run_task() -> None:
    global _original_run_task
    with _wrap_lock:
        if _original_run_task is None:
            if not callable(getattr(distributed.worker, "_run_task", None)):
                raise RuntimeError(
                    "vorel.dask does not know how this version of distributed runs tasks "
                    "(it has no distributed.worker._run_task)"
                )
            _original_run_task = distributed.worker._run_task
            distributed.worker._run_task = _run_task


class VorelPlugin(WorkerPlugin):
    """Worker plugin that records each task's calls on the thread that runs it; register it with
    `client.register_plugin(VorelPlugin())` and collect the trees with `gather(client)`."""

    name = PLUGIN_NAME

    def __init__(self) -> None:
        self.trees: dict[str, _vorel.Tree] = {}

    def setup(self, worker: distributed.Worker) -> None:
        self.trees = {}
        _wrap_run_task()

    def __getstate__(self) -> dict[str, Any]:
        return {}  # the trees stay where they were recorded

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.trees = {}


def _collect(dask_worker: distributed.Worker, clear: bool) -> bytes:
    plugin = dask_worker.plugins.get(PLUGIN_NAME)
    if not isinstance(plugin, VorelPlugin):
        return Forest().dumps()
    trees = dict(plugin.trees)
    if clear:
        for key in trees:
            plugin.trees.pop(key, None)
    return Forest({dask_worker.address: trees} if trees else {}).dumps()


def gather(client: distributed.Client, *, clear: bool = False) -> Forest:
    """The trees recorded so far on the client's workers, as `forest[worker address][task key]`.
    With `clear`, the workers forget the trees they sent."""
    forest = Forest()
    for data in client.run(_collect, clear=clear).values():
        for id, trees in loads(data).items():
            forest[id] = trees
    return forest
