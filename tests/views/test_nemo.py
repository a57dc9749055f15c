import array
import binascii
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _vorel import nemo_recover, nemo_transform

# The substitution table, in ascending key order.
TABLE = [("/", "\U0001f420"), ("0", "\U0001f41f"), ("9", "\U0001f421"), ("==", "\U0001f988")]
B64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def reference_transform(data: bytes) -> str:
    encoded = binascii.b2a_base64(data, newline=False).decode()
    k = len(encoded) // 3
    text = (encoded[k:] + encoded[:k]).swapcase()
    for key, value in TABLE:
        text = re.sub(key, value, text)
    return text


def reference_decode(text: bytes) -> bytes | None:
    """The decoder as described: no validation, a non-alphabet byte counts as 64."""
    if len(text) % 4:
        return None
    values = {c: i for i, c in enumerate(B64)}
    values[ord("=")] = 0
    size = len(text) // 4 * 3 - (text[-1:] == b"=") - (text[-2:-1] == b"=")
    out = bytearray()
    for i in range(0, len(text), 4):
        a, b, c, d = (values.get(x, 64) for x in text[i : i + 4])
        v = (a << 18) + (b << 12) + (c << 6) + d
        out += bytes([(v >> 16) & 255, (v >> 8) & 255, v & 255])
    return bytes(out[:size])


def reference_recover_bytes(text: str) -> bytes:
    for key, value in TABLE:
        text = re.sub(value, key, text)
    data = bytes(b ^ 32 if chr(b).isascii() and chr(b).isalpha() else b for b in text.encode())
    k = len(data) // 3
    data = data[len(data) - k :] + data[: len(data) - k]
    decoded = reference_decode(data)
    return b"" if decoded is None else decoded


def test_table_follows_the_rules():
    keys = [key for key, _ in TABLE]
    assert keys == sorted(keys, key=str.encode)
    assert sorted(map(len, keys)) == [1, 1, 1, 2]
    assert all(set(key) <= set(B64.decode() + "=") for key in keys)
    values = [value for _, value in TABLE]
    assert len(set(values)) == 4
    assert all(len(v) == 1 and len(v.encode()) == 4 for v in values)
    special = set("^$\\.*+?()[]{}|&`'")
    assert not any(set(key + value) & special for key, value in TABLE)


@pytest.mark.parametrize(
    "data, scrambled",
    [
        (b"", ""),
        (b"abc", "wjJy"),  # YWJj, rotated left by 1, case swapped
        (b"ab", "wi=y"),  # YWI=: the padding rotates like any other character
        (b"a", "q\U0001f988y"),  # YQ== -> Q==Y -> q==y, the two pads become one shark
        (b"\xff", "W\U0001f988\U0001f420"),  # /w== -> w==/ -> W==/
        (b"4 bytes", "ExrLCW\U0001f988ncbI"),  # NCBieXRlcw== -> eXRlcw==NCBi
        # /09a/w== -> 9a/w==/0 -> 9A/W==/0: every key at once
        (binascii.a2b_base64("/09a/w=="), "\U0001f421A\U0001f420W\U0001f988\U0001f420\U0001f41f"),
        (b"\x00\x00\x00", "aaaa"),
        (b"\xfb\xef\xbe", "++++"),  # no letters, nothing to swap
    ],
)
def test_known_scrambles(data, scrambled):
    assert nemo_transform(data) == scrambled
    try:
        text = data.decode()
    except UnicodeDecodeError:
        return
    assert nemo_transform(text) == scrambled
    assert nemo_recover(scrambled) == text


@pytest.mark.parametrize("size, length", [(1, 4), (3, 4), (4, 8), (6, 8), (7, 12), (9, 12)])
def test_rotation_by_a_third_of_the_base64_length(size, length):
    data = bytes(range(200, 200 + size))
    encoded = binascii.b2a_base64(data, newline=False).decode()
    assert len(encoded) == length
    k = length // 3
    assert nemo_transform(data) == reference_transform(data)
    assert nemo_transform(data)[0] == dict(TABLE[:3]).get(encoded[k], encoded[k].swapcase())


@pytest.mark.parametrize(
    "argument",
    [b"bytes \xff\x00", bytearray(b"bytes \xff\x00"), memoryview(b"bytes \xff\x00")],
    ids=["bytes", "bytearray", "memoryview"],
)
def test_transform_takes_bytes_like_objects_as_their_bytes(argument):
    assert nemo_transform(argument) == reference_transform(b"bytes \xff\x00")


def test_transform_takes_any_buffer_layout():
    numbers = array.array("i", range(1000))
    assert nemo_transform(numbers) == reference_transform(numbers.tobytes())
    strided = memoryview(bytes(range(256)))[::3]
    assert nemo_transform(strided) == reference_transform(strided.tobytes())


@pytest.mark.parametrize("argument", [None, 3, 1.5, ["a"], object()])
def test_transform_refuses_what_is_not_text(argument):
    with pytest.raises(TypeError):
        nemo_transform(argument)


@pytest.mark.parametrize("argument", [None, b"wjJy", bytearray(b"wjJy"), 3])
def test_recover_takes_only_str(argument):
    with pytest.raises(TypeError):
        nemo_recover(argument)


def test_str_without_utf8_form_is_refused():
    for function in (nemo_transform, nemo_recover):
        with pytest.raises(UnicodeEncodeError):
            function("lone \ud800 surrogate")


@pytest.mark.parametrize("text", ["abcde", "a\U0001f988cd", "wjJy="])
def test_recover_gives_empty_text_when_the_length_is_not_a_multiple_of_four(text):
    assert nemo_recover(text) == ""


def test_recover_raises_when_the_bytes_are_not_utf8():
    with pytest.raises(UnicodeDecodeError):
        nemo_recover(nemo_transform(b"\xff\xfe"))


@settings(max_examples=500, deadline=None)
@given(st.one_of(st.text(), st.binary()))
def test_round_trip_and_equivalence_with_the_regular_expression_reference(value):
    data = value.encode() if isinstance(value, str) else value
    scrambled = nemo_transform(value)
    assert scrambled == reference_transform(data)
    assert reference_recover_bytes(scrambled) == data
    if isinstance(value, str):
        assert nemo_recover(scrambled) == value


@pytest.mark.parametrize("size", [1 << 16, (1 << 20) + 1, (1 << 20) + 2])
def test_round_trip_of_long_texts(size):
    text = ("Zürich 🐟 line\0\n" * (size // 16 + 1))[:size]
    scrambled = nemo_transform(text)
    assert scrambled == reference_transform(text.encode())
    assert nemo_recover(scrambled) == text


alphabet_and_more = st.sampled_from(
    list(B64.decode() + "=") + [v for _, v in TABLE] + ["é", "\x00", " ", "\U0001f600"]
)


@settings(max_examples=500, deadline=None)
@given(st.lists(alphabet_and_more, max_size=40).map("".join))
def test_recover_of_any_text_follows_the_decoder_without_validation(text):
    expected = reference_recover_bytes(text)
    try:
        expected_text = expected.decode()
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            nemo_recover(text)
    else:
        assert nemo_recover(text) == expected_text
