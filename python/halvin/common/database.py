"""Database client: one SQLAlchemy engine per client, sessions scoped to one unit of work."""

import weakref
from contextlib import contextmanager
from typing import Any, Iterator, List, Mapping, Optional, Sequence, Tuple

from sqlalchemy.engine import URL, Engine, Row, create_engine
from sqlalchemy.orm import Session
from sqlalchemy.pool import NullPool

from halvin.common.schemas import DatabaseConfig
from halvin.common.values import DatabaseType

__all__ = ["BufferedResult", "DatabaseClient", "DatabaseSession"]

_DRIVERS = {
    DatabaseType.postgresql: "postgresql+psycopg",
    DatabaseType.mysql: "mysql+pymysql",
    DatabaseType.mssql: "mssql+pymssql",
    DatabaseType.oracle: "oracle+oracledb",
}


class BufferedResult:
    """The outcome of one statement, read completely while its connection was open.

    A driver's result dies with its connection; this one stays usable after the session that
    produced it has ended. Rows are SQLAlchemy rows: readable by column name as attributes and
    iterable over their values in column order.
    """

    __slots__ = ("returns_rows", "rowcount", "_keys", "_rows")

    def __init__(self, returns_rows: bool, rowcount: int, keys: Sequence[str], rows: List[Row]):
        self.returns_rows = returns_rows
        self.rowcount = rowcount
        self._keys = tuple(keys)
        self._rows = rows

    def keys(self) -> Tuple[str, ...]:
        return self._keys

    def all(self) -> List[Row]:
        return list(self._rows)

    def __iter__(self) -> Iterator[Row]:
        return iter(self._rows)

    def __len__(self) -> int:
        return len(self._rows)

    def __repr__(self) -> str:
        return f"<BufferedResult returns_rows={self.returns_rows} rows={len(self._rows)}>"


class DatabaseSession:
    """One unit of work on a database; obtained from :meth:`DatabaseClient.get_session`."""

    def __init__(self, session: Session) -> None:
        self._session = session

    def execute(self, statement: Any, params: Optional[Mapping[str, Any]] = None) -> BufferedResult:
        """Execute ``statement`` (e.g. a ``sqlalchemy.text`` clause) with named bind values."""
        result = self._session.execute(statement, params)
        if result.returns_rows:
            keys = list(result.keys())
            # all() fetches in one pass; iterating the result row by row costs
            # nearly twice as much on large result sets.
            rows = result.all()
            return BufferedResult(True, result.rowcount, keys, rows)
        rowcount = result.rowcount
        result.close()
        return BufferedResult(False, rowcount, (), [])


def _dialect(config: DatabaseConfig) -> str:
    try:
        db_type = DatabaseType(config.type)
    except ValueError:
        raise ValueError(f"Unsupported database type: {config.type!r}") from None
    if db_type is DatabaseType.tibero:
        raise NotImplementedError(
            "No SQLAlchemy driver for Tibero is available; Tibero databases cannot be queried"
        )
    return _DRIVERS[db_type]


class DatabaseClient:
    """Client of one database.

    Making a client neither connects nor checks the database type; the engine is built when the
    first session is requested, so an unsupported type is reported there (``ValueError`` for an
    unknown type, ``NotImplementedError`` for Tibero, which has no driver here). Connections are
    not pooled: every session opens its own and closes it when it ends.
    """

    def __init__(self, config: DatabaseConfig) -> None:
        if not isinstance(config, DatabaseConfig):
            raise TypeError(f"config must be DatabaseConfig, not {type(config).__name__}")
        self._config = config
        self._engine: Optional[Engine] = None
        self._finalizer: Optional[weakref.finalize] = None

    @property
    def config(self) -> DatabaseConfig:
        return self._config

    def _get_engine(self) -> Engine:
        if self._engine is None:
            config = self._config
            drivername = _dialect(config)
            query = {}
            database: Optional[str] = config.database
            if drivername.startswith("oracle"):
                # Current Oracle releases address databases by service name, not SID.
                query["service_name"] = database
                database = None
            elif drivername.startswith("mysql"):
                query["charset"] = "utf8mb4"
            # URL.create keeps the password out of any text form; it reaches the driver only.
            url = URL.create(
                drivername,
                username=config.username,
                password=config.password.get_secret_value(),
                host=config.host,
                port=config.port,
                database=database,
                query=query,
            )
            engine = create_engine(url, poolclass=NullPool)
            self._engine = engine
            self._finalizer = weakref.finalize(self, engine.dispose)
        return self._engine

    @contextmanager
    def get_session(self) -> Iterator[DatabaseSession]:
        """A session for one unit of work.

        Leaving the block commits when it ends normally and rolls back when it ends by an
        exception, which then propagates unchanged; the connection is closed either way.
        """
        session = Session(self._get_engine())
        try:
            yield DatabaseSession(session)
            session.commit()
        except BaseException:
            try:
                session.rollback()
            except Exception:
                # The original error matters more; closing the session discards the transaction.
                pass
            raise
        finally:
            session.close()

    def close(self) -> None:
        """Release the engine. A later session builds a new one."""
        if self._finalizer is not None:
            self._finalizer()
        self._engine = None
        self._finalizer = None

    def __repr__(self) -> str:
        c = self._config
        return f"<DatabaseClient {c.type} {c.username}@{c.host}:{c.port}/{c.database}>"
