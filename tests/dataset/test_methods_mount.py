"""mount_dataset with the real rclone: its configuration file, its failures and real FUSE mounts
of a WebDAV server that the tests start on 127.0.0.1."""

import fcntl
import json
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from halvin.dataset import methods as m
from tests.dataset.snapshot_server import TOKEN
from tests.support import free_port

WORKSPACE = Path("/home/jovyan/workspace")
DATASET, STAGED = WORKSPACE / "dataset", WORKSPACE / "dataset-staged"
BAD_URL = "http://[::1"  # rclone cannot parse it: its mount fails before touching FUSE


def _config(url, project_dir, token):
    return "".join(
        f"[halvin{name.replace('-', '')}]\ntype = webdav\nurl = {url}/{project_dir}/{name}/\n"
        f"bearer_token = {token}\nvendor = other\n\n"
        for name in ("dataset", "dataset-staged")
    )


def _mounted():
    with open("/proc/mounts") as mounts:
        return {fields[1]: fields for fields in (line.split() for line in mounts)
                if fields[1] in (str(DATASET), str(STAGED))}


def _rclone_daemons():
    """pid -> argument list of every running `rclone mount` of the two mount points."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            args = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        args = [a.decode() for a in args]
        if state != "Z" and len(args) > 3 and args[1] == "mount" and args[3] in (str(DATASET), str(STAGED)):
            found[int(pid)] = args
    return found


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home directory of the test's own: Path.home() and rclone both follow HOME."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    for name in ("XDG_CONFIG_HOME", "RCLONE_CONFIG"):
        monkeypatch.delenv(name, raising=False)
    return home


@pytest.fixture
def settings(clean_settings):
    clean_settings.HALVIN_PROJECT_ID = "p7"
    clean_settings.HALVIN_WEBDAV_URL = BAD_URL
    clean_settings.HALVIN_PROJECT_DIR = "proj"
    clean_settings.HALVIN_SDK_TOKEN = TOKEN
    return clean_settings


@pytest.fixture
def mount_points():
    """The fixed mount points, free before the test and unmounted and removed after it.

    Runs of the suite in other environments use the same folders: a lock keeps them apart.
    """
    with open(os.path.join(tempfile.gettempdir(), "halvin-dataset-mount-tests.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _mounted():
            pytest.fail(f"dataset mount points are already in use: {sorted(_mounted())}")
        made = [p for p in (WORKSPACE.parent, WORKSPACE, DATASET, STAGED) if not p.exists()]
        try:
            yield
        finally:
            daemons = _rclone_daemons()
            for point in _mounted():
                subprocess.run(["fusermount3", "-u", "-z", point], check=False)
            deadline = time.monotonic() + 10
            while _rclone_daemons().keys() & daemons.keys() and time.monotonic() < deadline:
                time.sleep(0.1)
            for path in reversed(made):
                if path.exists():
                    path.rmdir()


def _mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class OsSpy:
    """The module's `os`, noting the permissions of the configuration file when it is created."""

    def __init__(self):
        self.created = []

    def __getattr__(self, name):
        return getattr(os, name)

    def open(self, path, flags, mode=0o777):
        fd = os.open(path, flags, mode)
        info = os.fstat(fd)
        self.created.append((str(path), stat.S_IMODE(info.st_mode), info.st_size))
        return fd


def _decoy(tmp_path, monkeypatch, variable):
    """Another rclone.conf, where `variable` would lead rclone when it is not told which file to
    read: it holds the same remote names, pointing at a local folder."""
    if variable is None:
        return None
    folder = tmp_path / "elsewhere" / "rclone"
    folder.mkdir(parents=True)
    decoy = folder / "rclone.conf"
    decoy.write_text("[halvindataset]\ntype = local\n\n[halvindatasetstaged]\ntype = local\n")
    monkeypatch.setenv(variable, str(decoy if variable == "RCLONE_CONFIG" else folder.parent))
    return decoy


@pytest.mark.parametrize(
    "changes, decoy",
    [({}, None), ({"HALVIN_PROJECT_DIR": 42}, None), ({}, "XDG_CONFIG_HOME"), ({}, "RCLONE_CONFIG")],
    ids=["token", "numeric-project-dir", "xdg-config-home", "rclone-config"],
)
def test_configuration_file_and_failing_rclone(home, settings, mount_points, monkeypatch, tmp_path, changes, decoy):
    for name, value in changes.items():
        setattr(settings, name, value)
    decoy = _decoy(tmp_path, monkeypatch, decoy)
    config = home / ".config" / "rclone" / "rclone.conf"
    config.parent.mkdir(parents=True)
    config.write_text("[old]\ntype = local\n")
    config.chmod(0o644)
    spy = OsSpy()
    monkeypatch.setattr(m, "os", spy)
    umask = os.umask(0)  # the owner-only mode must not depend on the caller's umask
    try:
        with pytest.raises(RuntimeError) as info:
            m.mount_dataset()
    finally:
        os.umask(umask)

    project_dir = changes.get("HALVIN_PROJECT_DIR", "proj")
    assert config.read_text(encoding="utf-8") == _config(BAD_URL, project_dir, TOKEN)
    assert _mode(config) == 0o600
    # Owner-only from the moment it exists, before a byte of the token is in it.
    assert spy.created == [(str(config), 0o600, 0)]
    # rclone's own error about the file just written (a decoy's local remote would have
    # mounted); the first mount failed, so the second folder was never made.
    assert 'Failed to create file system for "halvindataset:/"' in str(info.value)
    assert str(info.value).endswith("missing ']' in host\n")
    assert DATASET.is_dir() and not STAGED.exists() and not _mounted()
    assert decoy is None or decoy.read_text().startswith("[halvindataset]\ntype = local\n")


def test_planted_link_is_replaced_not_followed(home, settings, mount_points, tmp_path):
    target = tmp_path / "elsewhere.txt"
    target.write_text("keep me")
    config = home / ".config" / "rclone" / "rclone.conf"
    config.parent.mkdir(parents=True)
    config.symlink_to(target)
    with pytest.raises(RuntimeError):
        m.mount_dataset()
    assert target.read_text() == "keep me"
    assert not config.is_symlink() and _mode(config) == 0o600


def test_token_never_leaves_in_the_error_message(home, settings, mount_points):
    settings.HALVIN_PROJECT_DIR = TOKEN  # rclone quotes the remote's URL in its error
    with pytest.raises(RuntimeError) as info:
        m.mount_dataset()
    assert TOKEN not in str(info.value) and "/***/dataset/" in str(info.value)


PROJECT_UNSET = "HALVIN_PROJECT_ID is not set. Please call set_joined_project() first."
TOKEN_UNSET = "HALVIN_SDK_TOKEN is not set: the dataset mount authenticates with the SDK token"


@pytest.mark.parametrize(
    "name, value, message",
    [("HALVIN_PROJECT_ID", None, PROJECT_UNSET), ("HALVIN_PROJECT_ID", "", PROJECT_UNSET),
     ("HALVIN_PROJECT_ID", 0, PROJECT_UNSET),
     # Written as "None", the token would make mounts that fail only at their first use.
     ("HALVIN_SDK_TOKEN", None, TOKEN_UNSET), ("HALVIN_SDK_TOKEN", "", TOKEN_UNSET),
     ("HALVIN_SDK_TOKEN", "  ", TOKEN_UNSET)],
)
def test_unset_setting_touches_nothing(home, settings, mount_points, name, value, message):
    setattr(settings, name, value)
    config = home / ".config" / "rclone" / "rclone.conf"
    config.parent.mkdir(parents=True)
    config.write_text("[old]\n")
    before = [p.exists() for p in (DATASET, STAGED)]
    with pytest.raises(ValueError) as info:
        m.mount_dataset()
    assert str(info.value) == message
    assert config.read_text() == "[old]\n"
    assert [p.exists() for p in (DATASET, STAGED)] == before


STAND_IN_RCLONE = """#!{python}
import json, os, sys
args = sys.argv[1:]
config = args[args.index("--config") + 1] if "--config" in args else None
with open({log!r}, "a") as log:
    log.write(json.dumps({{"args": args, "config": config and open(config).read()}}) + "\\n")
"""


@pytest.mark.parametrize("decoy", [None, "XDG_CONFIG_HOME", "RCLONE_CONFIG"])
def test_rclone_is_told_the_file_just_written(home, settings, mount_points, monkeypatch, tmp_path, decoy):
    """A stand-in rclone on the search path notes its arguments and the file it was told to read."""
    decoy = _decoy(tmp_path, monkeypatch, decoy)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "rclone.log"
    rclone = bin_dir / "rclone"
    rclone.write_text(STAND_IN_RCLONE.format(python=sys.executable, log=str(log)))
    rclone.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    assert m.mount_dataset() is None
    config = home / ".config" / "rclone" / "rclone.conf"
    options = ["--dir-cache-time", "5s", "--allow-other", "--default-permissions", "--umask", "077", "--daemon"]
    assert [json.loads(line) for line in log.read_text().splitlines()] == [
        {"args": ["mount", "halvindataset:/", str(DATASET), "--config", str(config), *options, "--read-only"],
         "config": _config(BAD_URL, "proj", TOKEN)},
        {"args": ["mount", "halvindatasetstaged:/", str(STAGED), "--config", str(config), *options],
         "config": _config(BAD_URL, "proj", TOKEN)},
    ]


@pytest.mark.parametrize("name", ["HALVIN_SDK_TOKEN", "HALVIN_WEBDAV_URL", "HALVIN_PROJECT_DIR"])
def test_line_breaks_in_settings_are_refused(home, settings, mount_points, name):
    secret = "abc\n[evil]\ntype = local"
    setattr(settings, name, secret)
    with pytest.raises(ValueError) as info:
        m.mount_dataset()
    assert str(info.value) == f"{name} must not contain line breaks"
    assert not (home / ".config" / "rclone" / "rclone.conf").exists()
    assert not DATASET.exists()


def test_rclone_missing_from_the_search_path(home, settings, mount_points, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        m.mount_dataset()
    assert (home / ".config" / "rclone" / "rclone.conf").read_text() == _config(BAD_URL, "proj", TOKEN)


def test_takes_no_argument():
    with pytest.raises(TypeError):
        m.mount_dataset(True)


# ---- real mounts ------------------------------------------------------------------------------


@pytest.fixture
def webdav(tmp_path):
    """`rclone serve webdav` on 127.0.0.1 over a folder holding the project's dataset folders."""
    if shutil.which("rclone") is None:
        pytest.fail("rclone is not installed (the test command installs it from Debian)", pytrace=False)
    root = tmp_path / "webdav"
    (root / "proj" / "dataset").mkdir(parents=True)
    (root / "proj" / "dataset-staged").mkdir(parents=True)
    (root / "proj" / "dataset" / "train.csv").write_text("a,b\n1,2\n")
    port = free_port()
    log = open(tmp_path / "webdav.log", "wb")
    server = subprocess.Popen(
        ["rclone", "serve", "webdav", str(root), "--addr", f"127.0.0.1:{port}", "--config", os.devnull],
        stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    pytest.fail(f"rclone serve webdav did not start: {(tmp_path / 'webdav.log').read_text()}")
                time.sleep(0.1)
        yield f"http://127.0.0.1:{port}", root
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()


@pytest.fixture
def fuse():
    """FUSE as rclone needs it: the device, the mount helper and the right to mount."""
    missing = [what for what, ok in (
        ("/dev/fuse", os.path.exists("/dev/fuse") and os.access("/dev/fuse", os.R_OK | os.W_OK)),
        ("fusermount3", shutil.which("fusermount3") is not None),
        ("root (mounting with --allow-other)", os.geteuid() == 0),
    ) if not ok]
    if missing:
        pytest.skip(f"FUSE mounts cannot work here: missing {', '.join(missing)}")


def test_mounts_both_folders_through_webdav(home, settings, mount_points, webdav, fuse):
    url, root = webdav
    settings.HALVIN_WEBDAV_URL = url
    assert m.mount_dataset() is None

    mounts = _mounted()
    assert mounts[str(DATASET)][0] == "halvindataset:" and mounts[str(DATASET)][2] == "fuse.rclone"
    assert mounts[str(DATASET)][3].split(",")[0] == "ro"
    assert mounts[str(STAGED)][0] == "halvindatasetstaged:" and mounts[str(STAGED)][3].split(",")[0] == "rw"
    # The daemons rclone leaves behind run with exactly the command line the call gave it.
    commands = sorted(args[1:] for args in _rclone_daemons().values())
    config = str(home / ".config" / "rclone" / "rclone.conf")
    options = ["--dir-cache-time", "5s", "--allow-other", "--default-permissions", "--umask", "077", "--daemon"]
    assert commands == [
        ["mount", "halvindataset:/", str(DATASET), "--config", config, *options, "--read-only"],
        ["mount", "halvindatasetstaged:/", str(STAGED), "--config", config, *options],
    ]
    assert all(os.path.basename(args[0]) == "rclone" for args in _rclone_daemons().values())

    assert (DATASET / "train.csv").read_text() == "a,b\n1,2\n"
    with pytest.raises(OSError):
        (DATASET / "new.csv").write_text("x")
    (STAGED / "new.csv").write_text("c,d\n3,4\n")
    uploaded = root / "proj" / "dataset-staged" / "new.csv"
    deadline = time.monotonic() + 10
    while not (uploaded.exists() and uploaded.read_text() == "c,d\n3,4\n") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert uploaded.read_text() == "c,d\n3,4\n"

    # Other local users reach neither folder: the kernel applies the owner-only modes.
    def as_nobody(*command):
        nobody = pwd.getpwnam("nobody")
        return subprocess.run(command, preexec_fn=lambda: (os.setgid(nobody.pw_gid), os.setuid(nobody.pw_uid)),
                              capture_output=True).returncode

    assert as_nobody("cat", str(DATASET / "train.csv")) != 0
    assert as_nobody("ls", str(STAGED)) != 0
    assert as_nobody("touch", str(STAGED / "planted.csv")) != 0
    assert not (root / "proj" / "dataset-staged" / "planted.csv").exists()
