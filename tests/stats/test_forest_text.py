import pytest
from hypothesis import given
from hypothesis import strategies as st

from _vorel import ForestStats, deserialize_forest_, serialize_forest_

SEP = "\U0001f183"
FIELDS = [
    "init_time_us",
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
    "overhead_us",
    "enabled",
    "attach_timestamp",
    "vorel_tpl",
    "fast_fail",
]
INT64 = st.integers(-(2**63), 2**63 - 1)


def fields(stats):
    return [getattr(stats, name) for name in FIELDS]


def make(*values):
    stats = ForestStats()
    for name, value in zip(FIELDS, values, strict=True):
        setattr(stats, name, value)
    return stats


def text(*fields):
    return "f1^" + SEP.join(fields)


EXAMPLE = make(1000, 1, 2, 3, 4, 5, 6, 7, True, False, "x", True)
EXAMPLE_TEXT = text("1000", "1", "2", "3", "4", "5", "6", "7", "1", "0", "x", "1")


@pytest.mark.parametrize(
    "stats, expected",
    [
        (EXAMPLE, EXAMPLE_TEXT),
        (make(1000, 0, 0, 0, 0, 0, 0, 0, False, False, "", False), "f1^1000🆃0🆃0🆃0🆃0🆃0🆃0🆃0🆃0🆃0🆃🆃0"),
        (
            make(-(2**63), -1, 2**63 - 1, 0, 0, 0, 0, -7, False, True, "^,\n\r\t%#*$[]", False),
            text(
                "-9223372036854775808",
                "-1",
                "9223372036854775807",
                "0",
                "0",
                "0",
                "0",
                "-7",
                "0",
                "1",
                "^,\n\r\t%#*$[]",
                "0",
            ),
        ),
    ],
    ids=["example", "cleared", "limits-and-separators-of-other-texts"],
)
def test_written_text_and_round_trip(stats, expected):
    assert serialize_forest_(stats) == expected
    back = deserialize_forest_(expected)
    assert back is not stats and fields(back) == fields(stats)


@given(
    counters=st.lists(INT64, min_size=8, max_size=8),
    switches=st.lists(st.booleans(), min_size=3, max_size=3),
    tpl=st.text(st.characters(exclude_characters=SEP, exclude_categories=["Cs"])),
)
def test_any_record_reads_back_field_by_field(counters, switches, tpl):
    stats = make(*counters, switches[0], switches[1], tpl, switches[2])
    assert fields(deserialize_forest_(serialize_forest_(stats))) == fields(stats)


def test_reading_keeps_the_creation_time_of_the_text():
    assert deserialize_forest_(EXAMPLE_TEXT).init_time_us == 1000


@pytest.mark.parametrize(
    "source, expected",
    [
        ("x" + EXAMPLE_TEXT[2:], EXAMPLE),  # before the first "^" nothing is examined
        ("f2" + EXAMPLE_TEXT[2:], EXAMPLE),
        (EXAMPLE_TEXT[2:], EXAMPLE),
        (EXAMPLE_TEXT + SEP + "ignored" + SEP, EXAMPLE),  # fields beyond the twelfth
        (
            text(" 12abc", "+1", "-0", "3", "4", "5", "6", "7", "2", "-5", "x", " 1 "),
            make(12, 1, 0, 3, 4, 5, 6, 7, True, True, "x", True),
        ),
        (
            text("1000", "0", "0", "0", "0", "0", "0", "0", "0", "0", "a^b", "0"),
            make(1000, 0, 0, 0, 0, 0, 0, 0, False, False, "a^b", False),
        ),
    ],
    ids=["kind", "version", "no-header", "extra-fields", "lenient-numbers", "caret-in-template"],
)
def test_lenient_reading(source, expected):
    assert fields(deserialize_forest_(source)) == fields(expected)


def _with(index, value):
    values = ["1000", "1", "2", "3", "4", "5", "6", "7", "1", "0", "x", "1"]
    values[index] = value
    return text(*values)


@pytest.mark.parametrize(
    "source, exc_type, message",
    [
        (_with(0, ""), ValueError, "invalid stoll argument"),
        (_with(7, "x1"), ValueError, "invalid stoll argument"),
        (_with(3, "9223372036854775808"), IndexError, "stoll argument out of range"),
        (_with(1, "-9223372036854775809"), IndexError, "stoll argument out of range"),
        (_with(8, "yes"), ValueError, "invalid stoi argument"),
        (_with(9, "2147483648"), IndexError, "stoi argument out of range"),
        (_with(11, ""), ValueError, "invalid stoi argument"),
        # A separator inside the template shifts the fields after it.
        (_with(10, "a" + SEP + "b"), ValueError, "invalid stoi argument"),
        ("", ValueError, 'forest text has no "^"'),
        ("f1" + SEP.join(["0"] * 12), ValueError, 'forest text has no "^"'),
        ("f1^", ValueError, "forest text has 0 fields, 12 needed"),
        (EXAMPLE_TEXT.rsplit(SEP, 1)[0], ValueError, "forest text has 11 fields, 12 needed"),
        ("f1^1000" + SEP, ValueError, "forest text has 2 fields, 12 needed"),
    ],
)
def test_rejected_text(source, exc_type, message):
    with pytest.raises(exc_type) as info:
        deserialize_forest_(source)
    assert type(info.value) is exc_type and str(info.value) == message


@pytest.mark.parametrize("cut", range(len(EXAMPLE_TEXT)))
def test_every_truncation_is_refused(cut):
    # A cut before the last field leaves fewer than twelve fields, a cut right before it an
    # empty one; none may be read past its end.
    with pytest.raises(ValueError):
        deserialize_forest_(EXAMPLE_TEXT[:cut])


@pytest.mark.parametrize(
    "argument, exc_type",
    [(EXAMPLE_TEXT.encode(), TypeError), (None, TypeError), ("f1^\ud800", UnicodeEncodeError)],
)
def test_reader_argument_must_be_a_str_with_utf8_form(argument, exc_type):
    with pytest.raises(exc_type):
        deserialize_forest_(argument)


def test_writer_refuses_a_template_that_would_not_read_back():
    stats = make(1000, 1, 2, 3, 4, 5, 6, 7, True, False, "a" + SEP + "1", True)
    with pytest.raises(ValueError, match="^vorel_tpl cannot contain \U0001f183$"):
        serialize_forest_(stats)


def test_a_template_that_is_not_utf8_never_reaches_the_writer(tmp_path):
    path = tmp_path / "latin1.tpl"
    path.write_bytes("café".encode("latin-1"))
    stats = ForestStats()
    with pytest.raises(UnicodeDecodeError):
        stats.load_tpl(str(path))
    assert serialize_forest_(stats).endswith("\U0001f183\U0001f1830")  # the empty template
