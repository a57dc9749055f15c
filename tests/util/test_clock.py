import time

import pytest

import _vorel


@pytest.mark.parametrize(
    "coarse, fine, factor",
    [(_vorel.time_s, _vorel.time_ms, 1000), (_vorel.time_ms, _vorel.time_us, 1000)],
)
def test_finer_reading_truncates_to_coarser_one(coarse, fine, factor):
    # Read coarse first: the fine reading can only be equal or have crossed one boundary.
    for _ in range(1000):
        c = coarse()
        f = fine()
        assert f // factor - c in (0, 1)


@pytest.mark.parametrize(
    "clock, per_second", [(_vorel.time_s, 1), (_vorel.time_ms, 1_000), (_vorel.time_us, 1_000_000)]
)
def test_clock_follows_wall_time_since_epoch(clock, per_second):
    before = time.time_ns() // (1_000_000_000 // per_second)
    value = clock()
    after = time.time_ns() // (1_000_000_000 // per_second)
    assert type(value) is int
    assert before <= value <= after


@pytest.mark.parametrize("clock", [_vorel.time_s, _vorel.time_ms, _vorel.time_us])
def test_clock_takes_no_argument(clock):
    with pytest.raises(TypeError):
        clock(0)
