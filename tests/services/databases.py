"""Throwaway PostgreSQL and MariaDB servers for tests and examples.

Each server lives in its own temporary directory, listens on 127.0.0.1 on a
free port and is stopped (its directory removed) by `stop()`.  The module
depends on the standard library and SQLAlchemy only, so the example script
can load it by path without pytest:

    spec = importlib.util.spec_from_file_location("databases", ".../tests/services/databases.py")

and then `with databases.start_postgres() as server: ...`.

The servers are tuned for speed, not durability (no fsync, no doublewrite):
their data is discarded at the end anyway.
"""

from __future__ import annotations

import atexit
import ctypes
import glob
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from typing import Any, Callable, Dict, List, Optional, Sequence

import sqlalchemy
from sqlalchemy.engine import URL
from sqlalchemy.pool import NullPool

HOST = "127.0.0.1"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0


class ServiceUnavailable(RuntimeError):
    """The server cannot be started here (missing package, failed start)."""


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


def _service_account(name: str) -> Optional[pwd.struct_passwd]:
    """The system account to run a server as, or None to run as ourselves.

    Both servers refuse to run as root; as any other user they run as that user.
    """
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam(name)
    except KeyError:
        raise ServiceUnavailable(
            f"system user {name!r} not found: install the Debian package that creates it"
        ) from None


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _child_setup(account: Optional[pwd.struct_passwd]) -> Callable[[], None]:
    # Runs in the child before the server starts. The user switch happens here rather
    # than through Popen's user/group arguments, which CPython 3.8 lacks. The
    # parent-death signal comes after it (a credential change clears the setting):
    # a server must not outlive a test run that was killed outright.
    def setup() -> None:
        if account is not None:
            os.setgroups([])
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)

    return setup


def _run_as(account: Optional[pwd.struct_passwd], argv: Sequence[str], *, log: str,
            background: bool = False, cwd: Optional[str] = None):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}
    kwargs: Dict[str, Any] = dict(env=env, cwd=cwd, stdin=subprocess.DEVNULL, preexec_fn=_child_setup(account))
    if account is not None:
        env["HOME"] = account.pw_dir
        env["USER"] = env["LOGNAME"] = account.pw_name
    with open(log, "ab") as out:
        if background:
            return subprocess.Popen(list(argv), stdout=out, stderr=subprocess.STDOUT, **kwargs)
        done = subprocess.run(list(argv), stdout=out, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        raise ServiceUnavailable(
            f"{os.path.basename(argv[0])} failed with exit code {done.returncode}:\n{_tail(log)}"
        )
    return done


def _tail(path: str, lines: int = 30) -> str:
    try:
        with open(path, "r", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no log)"


def _private_dir(prefix: str, account: Optional[pwd.struct_passwd]) -> str:
    path = tempfile.mkdtemp(prefix=prefix)
    if account is not None:
        os.chown(path, account.pw_uid, account.pw_gid)
    return path


def _write_private(path: str, text: str, account: Optional[pwd.struct_passwd]) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    if account is not None:
        os.chown(path, account.pw_uid, account.pw_gid)


class DatabaseServer:
    """A running server with one database and one password-protected user on it."""

    type: str
    driver: str

    def __init__(self) -> None:
        self.host = HOST
        self.port = 0
        self.user = "halvin"
        self.password = secrets.token_urlsafe(18)
        self.database = "halvin_test"
        self.directory: Optional[str] = None
        self._process: Optional[subprocess.Popen] = None
        self._engine: Optional[sqlalchemy.engine.Engine] = None

    def __repr__(self) -> str:
        # The password stays out of reprs (they end up in test reports).
        state = "running" if self.running else "stopped"
        return f"<{type(self).__name__} {self.user}@{self.host}:{self.port}/{self.database} {state}>"

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def url(self, database: Optional[str] = None) -> URL:
        return URL.create(
            self.driver,
            username=self.user,
            password=self.password,
            host=self.host,
            port=self.port,
            database=database or self.database,
        )

    # Driver arguments of the tests' own connections.
    connect_args: Dict[str, Any] = {}

    def engine(self) -> sqlalchemy.engine.Engine:
        """A shared engine without pooling: no connection outlives its use."""
        if self._engine is None:
            self._engine = sqlalchemy.create_engine(self.url(), poolclass=NullPool, connect_args=self.connect_args)
        return self._engine

    def execute(self, sql: str, params: Optional[Dict[str, Any]] = None) -> List[Any]:
        """Run one statement in its own transaction; the fetched rows, or [] for none."""
        with self.engine().begin() as conn:
            result = conn.execute(sqlalchemy.text(sql), params or {})
            return list(result.fetchall()) if result.returns_rows else []

    # -- lifecycle -------------------------------------------------------

    def start(self) -> "DatabaseServer":
        self._check_installed()
        self._account = _service_account(self._account_name)
        self.directory = _private_dir(f"halvin-{self.type}-", self._account)
        try:
            self._initialise()
            for attempt in range(3):
                self.port = free_port()
                self._process = self._launch()
                try:
                    self._wait_ready()
                    break
                except ServiceUnavailable:
                    self._kill()
                    # Another process may have taken the port between probe and bind.
                    if attempt == 2 or "in use" not in _tail(self._log):
                        raise
            self._after_start()
        except BaseException:
            self.stop()
            raise
        # A script that forgets to stop its server still leaves nothing running.
        atexit.register(self.stop)
        return self

    def stop(self) -> None:
        if self._engine is not None:
            self._engine.dispose()
            self._engine = None
        if self._process is not None:
            if self._process.poll() is None:
                self._process.send_signal(self._stop_signal)
                try:
                    self._process.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self._kill()
            self._process = None
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self) -> "DatabaseServer":
        return self.start() if not self.running else self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def _kill(self) -> None:
        if self._process is not None and self._process.poll() is None:
            self._process.kill()
            self._process.wait()

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        last_error: Optional[BaseException] = None
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise ServiceUnavailable(
                    f"{self.type} server exited with code {self._process.returncode}:\n{_tail(self._log)}"
                )
            try:
                self._probe()
                return
            except Exception as exc:  # not accepting connections yet
                last_error = exc
                time.sleep(0.1)
        raise ServiceUnavailable(
            f"{self.type} server not ready after {START_TIMEOUT:.0f}s ({last_error!r}):\n{_tail(self._log)}"
        )

    @property
    def _log(self) -> str:
        return os.path.join(self.directory, "server.log")

    # Subclass hooks
    _account_name: str
    _stop_signal: int

    def _check_installed(self) -> None:
        raise NotImplementedError

    def _initialise(self) -> None:
        raise NotImplementedError

    def _launch(self) -> subprocess.Popen:
        raise NotImplementedError

    def _probe(self) -> None:
        raise NotImplementedError

    def _after_start(self) -> None:
        pass


class PostgresServer(DatabaseServer):
    type = "postgresql"
    driver = "postgresql+psycopg"
    _account_name = "postgres"
    # Fast shutdown: roll back open transactions, disconnect clients, exit.
    _stop_signal = signal.SIGINT

    def __init__(self) -> None:
        super().__init__()
        self._admin_password = secrets.token_urlsafe(18)
        self.bindir = ""

    def _check_installed(self) -> None:
        found = sorted(
            glob.glob("/usr/lib/postgresql/*/bin/postgres"),
            key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0,
        )
        if not found or not os.access(os.path.join(os.path.dirname(found[-1]), "initdb"), os.X_OK):
            raise ServiceUnavailable(
                "PostgreSQL server binaries not found under /usr/lib/postgresql/<version>/bin: "
                "install the Debian package 'postgresql' (scripts/test.sh installs it)"
            )
        self.bindir = os.path.dirname(found[-1])

    def _initialise(self) -> None:
        pwfile = os.path.join(self.directory, "pwfile")
        _write_private(pwfile, self._admin_password + "\n", self._account)
        try:
            _run_as(self._account, [
                os.path.join(self.bindir, "initdb"),
                "--pgdata", os.path.join(self.directory, "data"),
                "--username", "postgres",
                "--pwfile", pwfile,
                "--auth-host", "scram-sha-256",
                "--auth-local", "scram-sha-256",
                "--encoding", "UTF8",
                "--locale", "C",
                "--no-sync",
            ], log=self._log, cwd=self.directory)
        finally:
            os.unlink(pwfile)

    def _launch(self) -> subprocess.Popen:
        settings = {
            "listen_addresses": HOST,
            "port": str(self.port),
            "unix_socket_directories": self.directory,
            "fsync": "off",
            "synchronous_commit": "off",
            "full_page_writes": "off",
            "max_connections": "100",
            "shared_buffers": "32MB",
            "logging_collector": "off",
        }
        argv = [os.path.join(self.bindir, "postgres"), "-D", os.path.join(self.directory, "data")]
        for key, value in settings.items():
            argv += ["-c", f"{key}={value}"]
        return _run_as(self._account, argv, log=self._log, background=True, cwd=self.directory)

    def _admin_url(self) -> URL:
        return URL.create(self.driver, username="postgres", password=self._admin_password,
                          host=self.host, port=self.port, database="postgres")

    def _probe(self) -> None:
        import psycopg

        psycopg.connect(host=self.host, port=self.port, user="postgres",
                        password=self._admin_password, dbname="postgres",
                        connect_timeout=2).close()

    def _after_start(self) -> None:
        # The test user owns its database (and so its public schema) without being
        # a superuser; identifiers and password come from this module, not from outside.
        admin = sqlalchemy.create_engine(self._admin_url(), poolclass=NullPool,
                                         isolation_level="AUTOCOMMIT")
        try:
            with admin.connect() as conn:
                password = conn.exec_driver_sql("SELECT quote_literal(%(p)s)",
                                                {"p": self.password}).scalar_one()
                conn.exec_driver_sql(f'CREATE ROLE "{self.user}" LOGIN PASSWORD {password}')
                conn.exec_driver_sql(f'CREATE DATABASE "{self.database}" OWNER "{self.user}"')
        finally:
            admin.dispose()


class MariaDBServer(DatabaseServer):
    type = "mysql"
    driver = "mysql+pymysql"
    _account_name = "mysql"
    _stop_signal = signal.SIGTERM
    # The server speaks no TLS. Unless told so, PyMySQL 1.2 builds a TLS context for every
    # connection (it reads the system's certificate store: 80 ms) before it finds that out.
    connect_args = {"ssl_disabled": True}

    def _check_installed(self) -> None:
        missing = [name for name in ("mariadbd", "mariadb-install-db")
                   if shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin") is None]
        if missing:
            raise ServiceUnavailable(
                f"{', '.join(missing)} not found: install the Debian package 'mariadb-server' "
                "(scripts/test.sh installs it)"
            )

    @property
    def _socket(self) -> str:
        return os.path.join(self.directory, "mysqld.sock")

    def _common_options(self) -> List[str]:
        return [
            "--no-defaults",
            f"--datadir={os.path.join(self.directory, 'data')}",
            f"--tmpdir={self.directory}",
            "--skip-name-resolve",
            "--innodb-buffer-pool-size=64M",
            "--innodb-log-file-size=16M",
            "--innodb-flush-log-at-trx-commit=0",
            "--innodb-doublewrite=0",
            "--character-set-server=utf8mb4",
            "--collation-server=utf8mb4_general_ci",
        ]

    @property
    def _init_file(self) -> str:
        return os.path.join(self.directory, "init.sql")

    def _initialise(self) -> None:
        install = shutil.which("mariadb-install-db", path="/usr/bin:/usr/sbin:/bin:/sbin")
        _run_as(self._account, [
            install, *self._common_options()[:4],
            "--auth-root-authentication-method=socket",
            "--skip-test-db",
        ], log=self._log, cwd=self.directory)
        # A real account with a password. The bootstrap above runs without grant
        # tables and refuses CREATE USER, so the server makes it from an init file
        # at its first start; the file (it holds the password) goes once it is up.
        password = self.password.replace("\\", "\\\\").replace("'", "\\'")
        account = f"'{self.user}'@'{HOST}'"
        _write_private(self._init_file, "\n".join([
            f"CREATE USER IF NOT EXISTS {account} IDENTIFIED BY '{password}';",
            f"CREATE DATABASE IF NOT EXISTS `{self.database}`;",
            f"GRANT ALL PRIVILEGES ON `{self.database}`.* TO {account};",
            # A second database, for tests of what an unqualified name resolves to.
            f"CREATE DATABASE IF NOT EXISTS `{self.database}_other`;",
            f"GRANT ALL PRIVILEGES ON `{self.database}_other`.* TO {account};",
            "",
        ]), self._account)

    def _after_start(self) -> None:
        os.unlink(self._init_file)

    def _launch(self) -> subprocess.Popen:
        mariadbd = shutil.which("mariadbd", path="/usr/sbin:/usr/bin:/sbin:/bin")
        return _run_as(self._account, [
            mariadbd, *self._common_options(),
            f"--port={self.port}",
            f"--bind-address={HOST}",
            f"--socket={self._socket}",
            f"--pid-file={os.path.join(self.directory, 'mysqld.pid')}",
            f"--log-error={self._log}",
            "--skip-log-bin",
            "--max-connections=200",
            f"--init-file={self._init_file}",
        ], log=self._log, background=True, cwd=self.directory)

    def _probe(self) -> None:
        import pymysql

        pymysql.connect(host=self.host, port=self.port, user=self.user, password=self.password,
                        database=self.database, connect_timeout=2, **self.connect_args).close()


def start_postgres() -> PostgresServer:
    """Start a PostgreSQL server; stop it with `.stop()` or use it as a context manager."""
    return PostgresServer().start()


def start_mariadb() -> MariaDBServer:
    """Start a MariaDB server (MySQL dialect); stop it with `.stop()` or a `with` block."""
    return MariaDBServer().start()
