"""Numbers inside node and tree texts: written as Python prints them, read like stoi/stod."""

import math
import struct

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from _vorel import (
    Node,
    Tree,
    deserialize_node_,
    deserialize_tree_,
    serialize_node_,
    serialize_tree_,
)


def written_start(value):
    text = serialize_node_(Node("x", value, 0.0))
    return text[len("n1*[x,") : text.index(",0.0,0$")]


def read_start(field):
    return deserialize_node_(f"n1*[x,{field},0,0$0#]").start


def read_nid(field):
    return deserialize_node_(f"n1*[x,0,0,{field}$0#]").nid


def read_mode(field):
    return deserialize_tree_(f"t1^a,,{field},0,1,1,0.0,0#%n1*[x,0,0,0$0#]").mode


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


# Every double, by its bit pattern: subnormals, NaNs with any payload, both zeros.
any_double = st.integers(0, 2**64 - 1).map(from_bits)
# Values close to where Python switches between fixed and exponent notation.
near_switch = st.builds(
    lambda mantissa, exponent: mantissa * 10.0**exponent,
    st.floats(1.0, 10.0, exclude_max=True),
    st.integers(-6, 18),
)


@settings(max_examples=2000, deadline=None)
@given(st.one_of(any_double, near_switch, st.floats(allow_subnormal=True)))
@example(5e-324)
@example(-0.0)
@example(1e16)
@example(9999999999999998.0)
@example(1e-4)
@example(1e-5)
@example(0.00011)
@example(1.7976931348623157e308)
@example(2.2250738585072014e-308)
def test_doubles_are_written_as_python_repr_and_read_back(value):
    text = written_start(value)
    assert text == repr(value)
    back = read_start(text)
    assert back == value or (math.isnan(back) and math.isnan(value))
    assert math.copysign(1.0, back) == math.copysign(1.0, value) or math.isnan(value)


@pytest.mark.parametrize(
    "field, value",
    [
        ("1.5", 1.5),
        (" \t\n-2.5e3xyz", -2500.0),  # leading white space, trailing junk
        ("+inf", math.inf),
        ("-Infinity", -math.inf),
        ("nAn(x1_)", math.nan),
        (".5", 0.5),
        ("1e", 1.0),
        ("1e+", 1.0),
        ("-0", -0.0),
        ("0x1p3", 8.0),  # hexadecimal, as strtod reads it
        ("0x", 0.0),  # "0" and junk
        # subnormals read back; underflow from a zero mantissa is no error
        ("4.9406564584124654e-324", 5e-324),
        ("2.4703282292062328e-324", 5e-324),
        ("-2.2250738585072009e-308", -2.2250738585072009e-308),
        ("0e-99999", 0.0),
        ("1" + "0" * 400 + "e-400", 1.0),
    ],
)
def test_float_fields_read_like_stod(field, value):
    got = read_start(field)
    assert got == value or (math.isnan(value) and math.isnan(got))
    assert math.copysign(1, got) == math.copysign(1, value)


@pytest.mark.parametrize(
    "field, error, message",
    [
        ("", ValueError, "invalid stod argument"),
        (" ", ValueError, "invalid stod argument"),
        ("abc", ValueError, "invalid stod argument"),
        (".", ValueError, "invalid stod argument"),
        ("+-1", ValueError, "invalid stod argument"),
        ("--1", ValueError, "invalid stod argument"),
        ("e5", ValueError, "invalid stod argument"),
        ("1e400", IndexError, "stod argument out of range"),
        ("-1e400", IndexError, "stod argument out of range"),
        ("2.4703282292062327e-324", IndexError, "stod argument out of range"),  # rounds to 0
        ("1e-400", IndexError, "stod argument out of range"),
    ],
)
def test_float_field_errors(field, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        read_start(field)


@pytest.mark.parametrize(
    "field, nid",
    [
        ("0", 0),
        ("4294967295", 4294967295),
        ("2147483648", 2147483648),
        ("-1", 4294967295),
        ("-2147483648", 2147483648),
        (" +7x", 7),
        ("0x10", 0),
        ("007", 7),
    ],
)
def test_unsigned_fields_read_the_whole_unsigned_range(field, nid):
    assert read_nid(field) == nid


@pytest.mark.parametrize(
    "field, error, message",
    [
        ("", ValueError, "invalid stoi argument"),
        ("-", ValueError, "invalid stoi argument"),
        ("x1", ValueError, "invalid stoi argument"),
        ("4294967296", IndexError, "stoi argument out of range"),
        ("-2147483649", IndexError, "stoi argument out of range"),
        ("99999999999999999999999", IndexError, "stoi argument out of range"),
    ],
)
def test_unsigned_field_errors(field, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        read_nid(field)


@pytest.mark.parametrize(
    "field, outcome",
    [
        ("2147483647", 2147483647),
        ("-2147483648", -2147483648),
        ("\v12abc", 12),
        ("2147483648", IndexError),
        ("-2147483649", IndexError),
        ("zz", ValueError),
    ],
)
def test_signed_fields_read_like_stoi(field, outcome):
    if isinstance(outcome, int):
        assert read_mode(field) == outcome
    else:
        with pytest.raises(outcome, match="stoi argument"):
            read_mode(field)


@pytest.mark.parametrize("value", [0, 2147483647, 2147483648, 4294967295])
def test_every_written_nid_and_depth_reads_back(value):
    node = Node("x", 0.0, 1.0)
    node.nid = value
    assert deserialize_node_(serialize_node_(node)).nid == value
    tree = Tree()
    tree.depth = value
    assert deserialize_tree_(serialize_tree_(tree)).depth == value
