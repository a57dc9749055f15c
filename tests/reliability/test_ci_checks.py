"""The checks of the CI scripts themselves, where a mistake would let a fault pass unseen."""

from __future__ import annotations

import subprocess
from pathlib import Path

SANITIZE = Path(__file__).resolve().parents[2] / ".ci" / "sanitize.sh"


def check_reports(folder: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["bash", "-c", 'source "$0" && check_sanitizer_reports "$1"', str(SANITIZE), str(folder)],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )


def test_a_sanitizer_report_fails_the_run_whatever_the_tests_said(tmp_path: Path) -> None:
    assert check_reports(tmp_path).returncode == 0  # no report at all
    # A child process of a passing test wrote it (log_path gives each process its own file).
    report = "ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010"
    (tmp_path / "report.4242").write_text(report + "\n")
    done = check_reports(tmp_path)
    assert done.returncode == 1
    assert report in done.stderr and "report.4242" in done.stderr
