import re
import string
import textwrap
from collections import Counter

import pytest

import _vorel

ALPHABET = string.ascii_lowercase + string.ascii_uppercase + string.digits
BATCH = 102400
DOC = (
    "\na fast uuid generator by caching.\n\ncall uuid() for the first time will pre-generate "
    "10240 uuids in memory\n\ncall it before the business logic starts to run\n"
)


@pytest.fixture(scope="session")
def run_fresh(run_python):
    """Runs code in a new interpreter, so its first uuid() call is the first of the process."""

    def run(code, tz=None):
        done = run_python("-c", textwrap.dedent(code), env=None if tz is None else {"TZ": tz})
        assert done.returncode == 0, done.stderr
        return done.stdout.split()

    return run


@pytest.fixture(scope="module")
def three_batches(run_fresh):
    # Two full batches and the first identifier of a third, from a fresh process.
    return run_fresh(
        """
        import _vorel
        print("\\n".join(_vorel.uuid() for _ in range(2 * 102400 + 1)))
        """
    )


def random_part(ident):
    return ident[-16:]


def test_every_identifier_is_date_prefix_and_sixteen_alphabet_characters(three_batches):
    prefixes = {ident[:-16] for ident in three_batches}
    assert len(prefixes) == 1
    (prefix,) = prefixes
    assert re.fullmatch(r"(?:[1-9]|1[0-2])(?:[1-9]|[12][0-9]|3[01])", prefix)
    assert set("".join(map(random_part, three_batches))) <= set(ALPHABET)


def test_each_batch_hands_out_distinct_entries_then_refills(three_batches):
    first, second = set(three_batches[:BATCH]), set(three_batches[BATCH : 2 * BATCH])
    assert len(first) == len(second) == BATCH
    # Call 102401 is a fresh draw, not a wrap-around into the old entries (or the zero filler).
    assert first.isdisjoint(second)
    assert three_batches[-1] not in first | second
    assert "0" * 16 not in set(map(random_part, three_batches))


def test_characters_are_roughly_uniform(three_batches):
    counts = Counter("".join(map(random_part, three_batches[:BATCH])))
    assert set(counts) == set(ALPHABET)
    mean = BATCH * 16 / len(ALPHABET)
    # +-10% is over fifteen standard deviations: only a skewed draw (e.g. no rejection of the top
    # values combined with a bad modulus, or a wrong alphabet index) can fail it.
    assert all(0.9 * mean < n < 1.1 * mean for n in counts.values())


@pytest.mark.parametrize("load_tz, later_tz", [("AAA-14", "BBB+12"), ("BBB+12", "AAA-14")])
def test_prefix_is_the_local_date_at_load_and_never_refreshed(run_fresh, load_tz, later_tz):
    # The two zones are 26 hours apart, so their local dates always differ; whichever side of
    # UTC midnight the test runs, one of the cases tells a local date from a UTC one.
    before, after_load, first, after_switch = run_fresh(
        f"""
        import os, time
        def prefix():
            return "{{0.tm_mon}}{{0.tm_mday}}".format(time.localtime())
        print(prefix())
        import _vorel
        print(prefix())
        os.environ["TZ"] = "{later_tz}"
        time.tzset()
        print(_vorel.uuid())
        print(prefix())
        """,
        tz=load_tz,
    )
    assert first[:-16] in (before, after_load)
    assert after_switch != first[:-16]


def test_consecutive_calls_give_different_identifiers():
    a, b = _vorel.uuid(), _vorel.uuid()
    assert a != b and a[:-16] == b[:-16]
    assert 18 <= len(a) <= 20


def test_uuid_takes_no_argument_and_keeps_its_docstring():
    with pytest.raises(TypeError):
        _vorel.uuid(1)
    assert _vorel.uuid.__doc__.endswith(DOC + "\n")


@pytest.mark.parametrize("drawn_before_fork", [True, False])
def test_forked_children_draw_identifiers_of_their_own(run_fresh, drawn_before_fork):
    ids = run_fresh(
        f"""
        import os, _vorel
        if {drawn_before_fork}:
            _vorel.uuid()
        children = []
        for _ in range(2):
            read, write = os.pipe()
            if os.fork() == 0:
                os.write(write, " ".join(_vorel.uuid() for _ in range(3)).encode())
                os._exit(0)
            os.close(write)
            children.append(os.read(read, 4096).decode())
            os.wait()
        print(" ".join(_vorel.uuid() for _ in range(3)), *children)
        """
    )
    assert len(ids) == 9 and len(set(ids)) == 9
