"""A build from source that lacks something stops with one sentence naming what to install."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def executable(name):
    """The program `name` itself, not a wrapper script (pyenv's shims need bash on the PATH)."""
    for folder in os.get_exec_path():
        candidate = pathlib.Path(folder) / name
        if candidate.is_file() and os.access(candidate, os.X_OK):
            with open(candidate, "rb") as head:
                if head.read(4) == b"\x7fELF":
                    return str(candidate)
    pytest.fail(f"no {name} program on the PATH")


def configure(tmp_path, *options, path=None):
    env = {k: v for k, v in os.environ.items() if k not in ("CXX", "CC")}
    if path is not None:
        env["PATH"] = path
    result = subprocess.run(
        [executable("cmake"), "-S", ROOT, "-B", tmp_path / "build", "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={executable('ninja')}", *options],
        env=env, capture_output=True, text=True, timeout=120)
    return result.returncode, " ".join(result.stderr.split()), result.stdout


# (what is missing, how the build is made to lack it, words the one sentence must hold)
MISSING = [
    ("OpenSSL's headers", ["-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON"],
     ["OpenSSL", "apt install libssl-dev", "dnf install openssl-devel"]),
    ("CPython's headers", ["-DCMAKE_DISABLE_FIND_PACKAGE_Python=ON"],
     ["CPython", "apt install python3-dev", "dnf install python3-devel"]),
    ("a system Asio asked for", ["-DTESSALY_SYSTEM_ASIO=ON", "-DASIO_INCLUDE_DIR=ASIO-NOTFOUND",
                                 "-DCMAKE_FIND_ROOT_PATH=/nonexistent",
                                 "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY"],
     ["asio.hpp", "apt install libasio-dev", "dnf install asio-devel", "third_party/asio"]),
]


@pytest.mark.parametrize("options, words", [case[1:] for case in MISSING],
                         ids=[case[0] for case in MISSING])
def test_a_missing_dependency_is_named_with_its_packages(tmp_path, options, words):
    code, errors, _ = configure(tmp_path, *options)
    assert code != 0
    assert errors.count("CMake Error") == 1, errors
    for word in words:
        assert word in errors, errors


def test_a_missing_compiler_is_named_with_its_packages(tmp_path):
    # Only CMake and Ninja on the PATH: no c++, g++ or clang++ to find.
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("cmake", "ninja"):
        (tools / tool).symlink_to(executable(tool))
    code, errors, _ = configure(tmp_path, path=str(tools))
    assert code != 0
    assert errors.count("CMake Error") == 1, errors
    for word in ("C++23 compiler", "GCC 12", "apt install g++", "dnf install gcc-c++"):
        assert word in errors, errors


def test_the_pinned_asio_is_used_unless_the_system_one_is_asked_for(tmp_path):
    code, errors, output = configure(tmp_path, "-DTESSALY_BUILD_PYTHON=OFF")
    assert code == 0, errors
    assert f"Asio 1.22.1 from {ROOT}/third_party/asio/include" in output
