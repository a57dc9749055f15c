"""A headless Chromium for the report pages, through Playwright; the tests that need one are
skipped where either is missing."""

from __future__ import annotations

import os
import shutil
from collections.abc import Iterator
from typing import Any

import pytest

CHROMIUM = next(
    (path for name in ("chromium", "chromium-browser") if (path := shutil.which(name))), None
)


# A module's: the driver's event loop runs in this thread while the browser is open, and the
# tests after it call asyncio.run.
@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    sync_api = pytest.importorskip("playwright.sync_api")
    if CHROMIUM is None:
        pytest.skip("no chromium on this machine")
    if "LD_PRELOAD" in os.environ:
        pytest.skip("the browser does not run under the sanitizers' preloaded runtime")
    with sync_api.sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield chromium
        chromium.close()


@pytest.fixture
def open_page(browser: Any) -> Iterator[Any]:
    """open_page(path) -> page: the report at `path`, drawn; the page's errors and every request
    it makes beyond its own file are collected in page.problems."""
    pages = []

    def open_(path: str) -> Any:
        # The page forbids eval, which the driver uses to wait for conditions.
        page = browser.new_page(viewport={"width": 1200, "height": 900}, bypass_csp=True)
        page.problems = []
        url = f"file://{path}"
        page.on("pageerror", lambda error: page.problems.append(f"error: {error}"))
        page.on(
            "request",
            lambda request: request.url == url or page.problems.append(f"request: {request.url}"),
        )
        page.goto(url)
        page.wait_for_function("window.vorelReport && window.vorelReport.ready", timeout=60_000)
        pages.append(page)
        return page

    yield open_
    for page in pages:
        page.close()
