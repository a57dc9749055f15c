import errno
import os
import pickle

import pytest

import _vorel
from _vorel import ForestStats

COUNTERS = [
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
]
SWITCHES = ["enabled", "attach_timestamp", "fast_fail"]
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def test_new_record_is_cleared_and_stamped_with_the_clock():
    before = _vorel.time_us()
    stats = ForestStats()
    after = _vorel.time_us()
    assert before <= stats.init_time_us <= after
    assert [getattr(stats, name) for name in [*COUNTERS, "overhead_us"]] == [0] * 7
    assert [getattr(stats, name) for name in SWITCHES] == [False] * 3
    assert stats.vorel_tpl == ""


def test_class_surface():
    assert ForestStats.__doc__ == (
        "\n    ForestStats\n\n    ForestStats contains many trees for system statistics collection.\n"
        "    It is a map like data structure to store all the structural time series data and cache data.\n"
        "    The mapping relation is defined as:\n        id => key => interval tree\n\n    "
    )
    members = [name for name in vars(ForestStats) if not name.startswith("_") or "state" in name]
    assert members == (
        ["load_tpl"]
        + ["get_" + name for name in COUNTERS]
        + COUNTERS
        + ["overhead_us", "enabled", "attach_timestamp", "vorel_tpl", "fast_fail", "init_time_us"]
        + ["__getstate__", "__setstate__"]
    )
    with pytest.raises(AttributeError):
        ForestStats().not_a_field = 1


def test_repr_names_every_field():
    stats = ForestStats()
    stats.init_time_us, stats.dio_bytes_r, stats.nio_bytes_w = 1765920641000000, INT64_MIN, 7
    stats.overhead_us, stats.attach_timestamp, stats.vorel_tpl = 12, True, "a'\n"
    assert repr(stats) == (
        "ForestStats(init_time_us=1765920641000000, dio_bytes_r=-9223372036854775808, "
        "dio_bytes_w=0, sio_bytes_r=0, sio_bytes_w=0, nio_bytes_r=0, nio_bytes_w=7, "
        'overhead_us=12, enabled=False, attach_timestamp=True, vorel_tpl="a\'\\n", '
        "fast_fail=False)"
    )
    stats.vorel_tpl = "é" * 100  # a template file is shown by its size
    assert repr(stats).endswith(", vorel_tpl=<200 bytes>, fast_fail=False)")


@pytest.mark.parametrize("name", COUNTERS)
@pytest.mark.parametrize("value", [1, -1, INT64_MIN, INT64_MAX])
def test_getter_returns_what_the_property_holds(name, value):
    stats = ForestStats()
    setattr(stats, name, value)
    assert getattr(stats, name) == getattr(stats, "get_" + name)() == value


@pytest.mark.parametrize(
    "name, value",
    [
        ("overhead_us", INT64_MIN),
        ("init_time_us", INT64_MAX),
        ("enabled", True),
        ("attach_timestamp", True),
        ("fast_fail", True),
        ("vorel_tpl", "é^,\n🙂"),
    ],
)
def test_properties_are_read_write_and_records_share_nothing(name, value):
    stats, other = ForestStats(), ForestStats()
    before = getattr(other, name)
    setattr(stats, name, value)
    assert getattr(stats, name) == value
    assert getattr(other, name) == before


@pytest.mark.parametrize(
    "name, value",
    [
        ("dio_bytes_r", 1.0),
        ("nio_bytes_w", 2**63),
        ("overhead_us", INT64_MIN - 1),
        ("init_time_us", "1"),
        ("vorel_tpl", b"x"),
        ("vorel_tpl", 1),
        ("enabled", "yes"),
    ],
)
def test_unconvertible_property_value_is_refused_and_field_kept(name, value):
    stats = ForestStats()
    before = getattr(stats, name)
    with pytest.raises(TypeError):
        setattr(stats, name, value)
    assert getattr(stats, name) == before


@pytest.fixture
def loaded(tmp_path):
    """A record holding a template loaded from a file, and the directory to play in."""
    path = tmp_path / "first.tpl"
    path.write_bytes(b"first template\n")
    stats = ForestStats()
    stats.load_tpl(str(path))
    assert stats.vorel_tpl == "first template\n"
    return stats, tmp_path


@pytest.mark.parametrize(
    "content", [b"", b"a\r\nb\n", "é 🙂 ^🆃,".encode(), b"\x00inside", b"x" * 200_000]
)
def test_load_tpl_takes_the_bytes_of_the_file(loaded, content):
    stats, tmp_path = loaded
    path = tmp_path / "next.tpl"
    path.write_bytes(content)
    stats.load_tpl(str(path))
    assert stats.vorel_tpl.encode() == content


def test_load_tpl_with_empty_path_keeps_template(loaded):
    stats, _ = loaded
    assert stats.load_tpl("") is None
    assert stats.vorel_tpl == "first template\n"


def test_load_tpl_follows_symlinks(loaded):
    stats, tmp_path = loaded
    (tmp_path / "target.tpl").write_text("target")
    (tmp_path / "link.tpl").symlink_to(tmp_path / "target.tpl")
    stats.load_tpl(str(tmp_path / "link.tpl"))
    assert stats.vorel_tpl == "target"


def _missing(tmp_path):
    return str(tmp_path / "missing.tpl")


def _directory(tmp_path):
    return str(tmp_path)


def _below_a_file(tmp_path):
    return str(tmp_path / "first.tpl" / "x")


def _fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


def _unreadable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads files regardless of their mode")
    path = tmp_path / "locked.tpl"
    path.write_text("secret")
    path.chmod(0)
    return str(path)


@pytest.mark.parametrize(
    "make_path, exc_type, code",
    [
        (_missing, FileNotFoundError, errno.ENOENT),
        (_directory, IsADirectoryError, errno.EISDIR),
        (_below_a_file, NotADirectoryError, errno.ENOTDIR),
        (_unreadable, PermissionError, errno.EACCES),
        # Neither may hang: a FIFO without a writer, a device without an end.
        (_fifo, OSError, errno.EINVAL),
        (lambda _: "/dev/zero", OSError, errno.EINVAL),
    ],
    ids=["missing", "directory", "below-a-file", "unreadable", "fifo", "device"],
)
def test_load_tpl_failure_raises_and_keeps_template(loaded, make_path, exc_type, code):
    stats, tmp_path = loaded
    path = make_path(tmp_path)
    with pytest.raises(exc_type) as info:
        stats.load_tpl(path)
    assert info.value.errno == code
    assert info.value.filename == path and repr(path) in str(info.value)
    assert stats.vorel_tpl == "first template\n"


@pytest.mark.parametrize(
    "call, exc_type",
    [
        (lambda s, path: s.load_tpl(path + "\0.bak"), ValueError),  # would open another file
        (lambda s, path: s.load_tpl(path.encode()), TypeError),
        (lambda s, path: s.load_tpl(1), TypeError),
        (lambda s, path: s.load_tpl(), TypeError),
        (lambda s, path: s.load_tpl(path=path), TypeError),  # the argument has no keyword name
        (lambda s, path: s.load_tpl(path + "\ud800"), UnicodeEncodeError),
    ],
    ids=["nul", "bytes", "int", "none-given", "keyword", "surrogate"],
)
def test_load_tpl_refused_argument_keeps_template(loaded, call, exc_type):
    stats, tmp_path = loaded
    (tmp_path / "other.tpl").write_text("other")
    with pytest.raises(exc_type):
        call(stats, str(tmp_path / "other.tpl"))
    assert stats.vorel_tpl == "first template\n"


def test_template_that_is_not_utf8_is_refused_and_the_old_one_kept(loaded):
    stats, tmp_path = loaded
    path = tmp_path / "latin1.tpl"
    path.write_bytes("café".encode("latin-1"))
    with pytest.raises(UnicodeDecodeError):
        stats.load_tpl(str(path))
    assert stats.vorel_tpl == "first template\n"
    assert pickle.loads(pickle.dumps(stats)).vorel_tpl == "first template\n"
