#!/usr/bin/env python3
"""`pip install ./bindings/python` as a Python user does it: into a fresh venv of Debian's python3
and of the first python3 on PATH (when that is another interpreter), with no package index, and
then the module's tests (test_corvane.py) from that venv on the installed module. The installed
module also finds the C library by the dynamic loader's search when CORVANE_C_LIBRARY is unset.

Run by CTest with the environment test_corvane.py needs (CORVANE_C_LIBRARY the built library).
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
BINDING = HERE.parents[1] / "bindings" / "python"


def interpreters():
    """Debian's python3 and the first one on PATH, each once."""
    found = {}
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if candidate and os.path.exists(candidate):
            real = subprocess.run([candidate, "-c", "import sys; print(sys.executable)"],
                                  capture_output=True, text=True, check=True,
                                  timeout=60).stdout.strip()
            found.setdefault(os.path.realpath(real), candidate)
    return list(found.values())


def run(command, **options):
    print("+", " ".join(str(part) for part in command), flush=True)
    subprocess.run(command, check=True, timeout=240, **options)


def main():
    failures = []
    for interpreter in interpreters():
        with tempfile.TemporaryDirectory(prefix="corvane-venv-") as scratch:
            venv = pathlib.Path(scratch) / "venv"
            python = venv / "bin" / "python"
            try:
                run([interpreter, "-m", "venv", venv])
                # no index: what pip needs to build the module must all be here already
                run([python, "-m", "pip", "install", BINDING],
                    env=dict(os.environ, PIP_NO_INDEX="1"), cwd=scratch)
                run([python, HERE / "test_corvane.py"],
                    env=dict(os.environ, CORVANE_TEST_INSTALLED="1"), cwd=scratch)
                # the dynamic loader's search: libcorvane-c.so.0 in LD_LIBRARY_PATH
                library = pathlib.Path(os.environ["CORVANE_C_LIBRARY"])
                searched = {key: value for key, value in os.environ.items()
                            if key != "CORVANE_C_LIBRARY"}
                searched["LD_LIBRARY_PATH"] = str(library.parent)
                run([python, "-c", "import corvane; assert corvane.version() == "
                     "corvane.__version__, corvane.version()"], env=searched, cwd=scratch)
            except subprocess.SubprocessError as failure:
                failures.append("%s: %s" % (interpreter, failure))
    for failure in failures:
        print("FAILED", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
