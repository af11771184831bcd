"""The build backend of the corvane module (PEP 517): a wheel and an sdist of corvane.py.

Written on the standard library alone, so that pip builds the module with nothing to download.
The name, summary and Python versions are here; the version is corvane.py's __version__, so
that the module and its wheel never disagree.
"""
import base64
import hashlib
import io
import os
import pathlib
import re
import tarfile
import time
import zipfile

NAME = "corvane"
SUMMARY = "Corvane response converter for Python gateways (ctypes over libcorvane-c.so.0)"
REQUIRES_PYTHON = ">=3.8"
HERE = pathlib.Path(__file__).resolve().parent
MODULE = "corvane.py"
SDIST_FILES = ("pyproject.toml", "build_corvane.py", MODULE)


def _version():
    found = re.search(r'^__version__ = "([0-9]+\.[0-9]+\.[0-9]+)"$',
                      (HERE / MODULE).read_text(encoding="utf-8"), re.MULTILINE)
    if found is None:
        raise RuntimeError("corvane.py has no __version__ = \"major.minor.patch\" line")
    return found[1]


def _metadata():
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
            % (NAME, _version(), SUMMARY, REQUIRES_PYTHON)).encode()


def _timestamp():
    # SOURCE_DATE_EPOCH for a reproducible build; zip cannot hold a time before 1980.
    seconds = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    return seconds, time.gmtime(seconds)[:6]


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (path, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = "%s-%s.dist-info" % (NAME, _version())
    folder = pathlib.Path(metadata_directory) / info
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_bytes(_metadata())
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    info = "%s-%s.dist-info" % (NAME, version)
    files = [
        (MODULE, (HERE / MODULE).read_bytes()),
        (info + "/METADATA", _metadata()),
        (info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: build_corvane\n"
                          b"Root-Is-Purelib: true\nTag: py3-none-any\n"),
    ]
    record = "".join(_record_line(path, data) for path, data in files) + info + "/RECORD,,\n"
    files.append((info + "/RECORD", record.encode()))
    name = "%s-%s-py3-none-any.whl" % (NAME, version)
    _, date_time = _timestamp()
    with zipfile.ZipFile(pathlib.Path(wheel_directory) / name, "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            entry = zipfile.ZipInfo(path, date_time)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    seconds, _ = _timestamp()
    name = base + ".tar.gz"
    members = [(path, (HERE / path).read_bytes()) for path in SDIST_FILES]
    members.append(("PKG-INFO", _metadata()))
    with tarfile.open(pathlib.Path(sdist_directory) / name, "w:gz",
                      format=tarfile.PAX_FORMAT) as sdist:
        for path, data in members:
            entry = tarfile.TarInfo("%s/%s" % (base, path))
            entry.size, entry.mtime, entry.mode = len(data), seconds, 0o644
            sdist.addfile(entry, io.BytesIO(data))
    return name
