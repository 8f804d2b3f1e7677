"""Database client: one SQLAlchemy engine per client, sessions scoped to one unit of work."""

import functools
import weakref
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

from sqlalchemy.engine import URL, Engine, Row, create_engine
from sqlalchemy.orm import Session
from sqlalchemy.pool import NullPool

from halvin.common.schemas import DatabaseConfig
from halvin.common.values import DatabaseType

__all__ = ["BufferedResult", "DatabaseClient", "DatabaseSession", "DriverRow"]

_DRIVERS = {
    DatabaseType.postgresql: "postgresql+psycopg",
    DatabaseType.mysql: "mysql+pymysql",
    DatabaseType.mssql: "mssql+pymssql",
    DatabaseType.oracle: "oracle+oracledb",
}


class DriverRow(tuple):
    """A row as the driver returned it: its values in column order, also readable by column
    name as attributes (a name that two columns share is ambiguous and not readable)."""

    __slots__ = ()
    _fields: Tuple[str, ...] = ()
    _positions: Dict[str, int] = {}

    def __getattr__(self, name: str) -> Any:
        position = type(self)._positions.get(name)
        if position is None:
            raise AttributeError(f"row has no column {name!r}" if name not in type(self)._fields
                                 else f"column name {name!r} is ambiguous in this row")
        return self[position]

    def __reduce__(self) -> Tuple[Any, ...]:
        return _driver_row, (type(self)._fields, tuple(self))


@functools.lru_cache(maxsize=64)
def _row_type(fields: Tuple[str, ...]) -> type:
    positions: Dict[str, int] = {}
    for position, name in enumerate(fields):
        positions[name] = -1 if name in positions else position
    unique = {name: position for name, position in positions.items() if position >= 0}
    return type("DriverRow", (DriverRow,), {"__slots__": (), "_fields": fields, "_positions": unique})


def _driver_row(fields: Tuple[str, ...], values: Tuple[Any, ...]) -> DriverRow:
    return _row_type(fields)(values)


def _driver_rows(result: Any, keys: Tuple[str, ...]) -> Optional[List[Any]]:
    """The result's rows as the driver fetched them, or None.

    SQLAlchemy makes a row object of its own for every row, which costs as much again as the
    fetch on a large row set. Where it would pass every value on unchanged (no column has a
    result processor, and the row set is not narrowed), the driver's rows carry the same values
    in the same order, and they are read directly, through SQLAlchemy's own fetch, which keeps
    its error handling and closes the cursor. Any other result, or a SQLAlchemy whose result
    does not look as expected, gives None: its rows are read the usual way.
    """
    metadata = getattr(result, "_metadata", None)
    processors = getattr(metadata, "_processors", None)
    fetch_all = getattr(result, "_fetchall_impl", None)
    if (not isinstance(processors, list) or len(processors) != len(keys) or any(processors)
            or getattr(metadata, "_tuplefilter", None) is not None or fetch_all is None):
        return None
    rows = fetch_all()
    if rows and len(rows[0]) != len(keys):
        raise RuntimeError(f"the driver returned rows of {len(rows[0])} values for {len(keys)} columns")
    return list(map(_row_type(keys), rows))


class BufferedResult:
    """The outcome of one statement, read completely while its connection was open.

    A driver's result dies with its connection; this one stays usable after the session that
    produced it has ended. Rows iterate over their values in column order and are readable by
    column name as attributes: SQLAlchemy's rows where SQLAlchemy converts the driver's values,
    the driver's own rows (as DriverRow tuples) otherwise.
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
            keys = tuple(result.keys())
            rows = _driver_rows(result, keys)
            if rows is None:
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
