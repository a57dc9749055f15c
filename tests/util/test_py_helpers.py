import _thread
import contextlib
import io
import os
import time
import traceback

import pytest

import _vorel

MOD_DOC = (
    "load python module with a string-type module_name, and optionally get its "
    "attribute(class/function...), without exception(None will be returned in case of exception)"
)
EXE_DOC = "\nexecute python statement s with locals dictionary l, and return l\n"


@pytest.mark.parametrize(
    "args, expected",
    [
        (("os",), os),
        (("os", "path"), os.path),
        (("os", ""), os),
        (("os.path", "join"), os.path.join),
    ],
)
def test_mod_returns_module_or_attribute(args, expected):
    assert _vorel.mod(*args) is expected


@pytest.mark.parametrize(
    "module_name, attr, error",
    [
        ("no_such_module_zq", "", "ModuleNotFoundError: No module named 'no_such_module_zq'"),
        ("", "", "ValueError: Empty module name"),
        (".relative", "", "TypeError: the 'package' argument is required"),
        ("os", "no_such_attr", "AttributeError: module 'os' has no attribute 'no_such_attr'"),
        ("os", "bad\ud800", "UnicodeEncodeError"),
    ],
)
def test_mod_failure_gives_none_and_one_native_report(capfd, module_name, attr, error):
    assert _vorel.mod(module_name, attr) is None
    out, err = capfd.readouterr()
    assert out.startswith(f"mod,129,{module_name}: {error}")
    assert out.endswith("\n") and err == ""
    assert _vorel.mod(module_name, attr, verbose=False) is None
    assert capfd.readouterr() == ("", "")


def test_mod_report_bypasses_python_stdout(capfd):
    python_stdout = io.StringIO()
    with contextlib.redirect_stdout(python_stdout):
        assert _vorel.mod("no_such_module_zq") is None
    assert python_stdout.getvalue() == ""
    assert capfd.readouterr().out.startswith("mod,129,no_such_module_zq: ModuleNotFoundError")


def test_mod_swallows_exceptions_outside_exception_hierarchy(tmp_path, monkeypatch, capfd):
    (tmp_path / "exits_on_import_zq.py").write_text("raise SystemExit(3)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    assert _vorel.mod("exits_on_import_zq") is None
    assert capfd.readouterr().out.startswith("mod,129,exits_on_import_zq: SystemExit: 3")


@pytest.mark.parametrize(
    "kwargs",
    [
        {"verbose": 1},
        {"verbose": None},
        {"module_name": b"os"},
        {"module_name": 1},
        {"attr": b"path"},
    ],
)
def test_mod_refuses_wrong_argument_types_before_importing(capfd, kwargs):
    with pytest.raises(TypeError):
        _vorel.mod(**{"module_name": "no_such_module_zq", **kwargs})
    assert capfd.readouterr().out == ""


def test_mod_report_of_name_without_utf8_form_raises():
    with pytest.raises(UnicodeEncodeError):
        _vorel.mod("bad\ud800")
    assert _vorel.mod("bad\ud800", verbose=False) is None


def test_exe_binds_into_given_dict_not_caller_globals():
    namespace = {}
    assert _vorel._exe("x_exe_zq = 1", namespace) is namespace
    assert namespace == {"x_exe_zq": 1}
    assert "x_exe_zq" not in globals()


def test_exe_sees_caller_globals_and_global_statement_writes_them():
    namespace = {}
    _vorel._exe("global GLOBAL_ZQ\nGLOBAL_ZQ = MOD_DOC[:4]", namespace)
    try:
        assert globals()["GLOBAL_ZQ"] == "load" and namespace == {}
    finally:
        del globals()["GLOBAL_ZQ"]


def test_exe_globals_are_callers_module_or_main_without_a_frame():
    namespace = {}
    _vorel._exe("seen = __name__", namespace)
    assert namespace["seen"] == __name__
    # A new low-level thread calls _exe straight from C, with no Python frame running.
    frameless = {}
    _thread.start_new_thread(_vorel._exe, ("seen = __name__", frameless))
    deadline = time.monotonic() + 30
    while "seen" not in frameless and time.monotonic() < deadline:
        time.sleep(0.005)
    assert frameless["seen"] == "__main__"


def test_exe_default_dict_is_shared_between_calls():
    first = _vorel._exe("y_exe_zq = 2")
    second = _vorel._exe("z_exe_zq = y_exe_zq + 1")
    try:
        assert first is second
        assert first["y_exe_zq"] == 2 and first["z_exe_zq"] == 3
    finally:
        first.pop("y_exe_zq")
        first.pop("z_exe_zq")


def test_exe_empty_source_returns_dict_unchanged():
    namespace = {"kept": 1}
    assert _vorel._exe("", namespace) is namespace and namespace == {"kept": 1}


def test_exe_error_passes_through_with_lines_shifted_by_one():
    namespace = {}
    with pytest.raises(ValueError, match="boom") as info:
        _vorel._exe("before = 1\nraise ValueError('boom')", namespace)
    assert traceback.extract_tb(info.value.__traceback__)[-1].lineno == 3
    assert namespace == {"before": 1}
    with pytest.raises(SyntaxError) as info:
        _vorel._exe("x = (", {})
    assert info.value.lineno == 2


def test_exe_accepts_dict_subclass_and_refuses_other_mappings():
    class Namespace(dict):
        pass

    namespace = Namespace()
    assert _vorel._exe("a = 1", namespace) is namespace and namespace["a"] == 1
    with pytest.raises(TypeError):
        _vorel._exe("a = 1", [])


def test_exe_refuses_source_with_nul_instead_of_running_part_of_it():
    namespace = {}
    with pytest.raises(ValueError, match="null bytes"):
        _vorel._exe("a = 1\0b = 2", namespace)
    assert namespace == {}


def test_docstrings():
    assert MOD_DOC in _vorel.mod.__doc__
    assert EXE_DOC in _vorel._exe.__doc__
