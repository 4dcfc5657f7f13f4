"""Checks a binary wheel as a user without a compiler would meet it:
python tests/wheel/check.py WHEEL (run by the interpreter the wheel is for).

Makes a fresh virtual environment, installs the wheel alone into it (no index, no other package),
and, with a PATH that holds no compiler (only the environment's scripts, socat and openssl), imports
tessaly under -W error and runs real exchanges (exchange.py): TCP, TLS with client certificates,
and RTU over a pseudo-terminal pair."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")
TOOLS = ("socat", "openssl")
HERE = pathlib.Path(__file__).resolve().parent


def run(*args, **kwargs):
    print("$", " ".join(str(a) for a in args), flush=True)
    subprocess.run([str(a) for a in args], check=True, **kwargs)


def tls_material(folder):
    """A test authority, a server certificate for 127.0.0.1 and a client certificate."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    def key(name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-out", name + ".key")

    key("ca")
    openssl("req", "-x509", "-new", "-key", "ca.key", "-days", "2", "-subj", "/CN=wheel test ca",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.pem")
    for name, usage in (("server", "serverAuth\nsubjectAltName=IP:127.0.0.1"),
                        ("client", "clientAuth")):
        key(name)
        openssl("req", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-out",
                name + ".csr")
        (folder / (name + ".ext")).write_text("basicConstraints=CA:FALSE\nextendedKeyUsage="
                                              + usage + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} WHEEL")
    wheel = pathlib.Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="tessaly-wheel-") as scratch:
        scratch = pathlib.Path(scratch)
        venv = scratch / "venv"
        run(sys.executable, "-m", "venv", venv)
        # Only what the exchanges run besides Python; no compiler can be found on this PATH.
        tools = scratch / "tools"
        tools.mkdir()
        for tool in TOOLS:
            found = shutil.which(tool)
            if found is None:
                sys.exit(f"{tool} is needed for the check (Debian/Ubuntu: apt install {tool})")
            (tools / tool).symlink_to(found)
        path = f"{venv / 'bin'}:{tools}"
        reachable = [c for c in COMPILERS if shutil.which(c, path=path)]
        assert not reachable, f"compilers reachable on the check's PATH: {reachable}"
        env = {"PATH": path, "HOME": str(scratch), "LANG": "C.UTF-8"}
        python = venv / "bin" / "python"
        run(python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel, env=env,
            cwd=scratch)
        material = scratch / "tls"
        material.mkdir()
        tls_material(material)
        run(python, "-W", "error", "-c", "import tessaly", env=env, cwd=scratch)
        run(python, "-W", "error", HERE / "exchange.py", material, env=env, cwd=scratch)
    print(f"{wheel.name}: installed in a fresh environment without a compiler, and exchanged")


if __name__ == "__main__":
    main()
