"""The typing stubs match the built module, and the examples type-check against them: the
examples folder strictly, the code examples of the README and the guides with every call checked."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", ROOT / "docs" / "index.md",
             *sorted((ROOT / "docs" / "guides").glob("*.md"))]


def mypy(*args, cwd):
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *map(str, args)],
                            capture_output=True, text=True, cwd=cwd, timeout=300)
    return result.returncode, result.stdout + result.stderr


def test_the_stubs_match_the_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tessaly._tessaly", "tessaly.values",
         "--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt")],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_examples_type_check_strictly(tmp_path):
    code, output = mypy("--strict", ROOT / "examples", cwd=tmp_path)
    assert code == 0, output


def test_the_documents_code_examples_type_check(tmp_path):
    written = 0
    for document in DOCUMENTS:
        blocks = re.findall(r"^```python\n(.*?)^```", document.read_text(), re.S | re.M)
        for number, block in enumerate(blocks):
            name = f"{document.stem.replace('-', '_')}_{number}.py"
            (tmp_path / name).write_text(f"# {document.relative_to(ROOT)}, example {number + 1}\n"
                                         + block)
            written += 1
    if not written:
        pytest.fail("no code examples found")
    # Every call is checked against the stubs; an example's empty list or queue needs no
    # annotation, and its functions none.
    code, output = mypy("--check-untyped-defs", "--disable-error-code", "var-annotated",
                        tmp_path, cwd=tmp_path)
    assert code == 0, output
