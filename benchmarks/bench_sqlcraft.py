"""SELECT building per dialect: ours against SQLAlchemy Core and a plain-Python transcription."""

import sqlalchemy as sa
from sqlalchemy.dialects import mssql, mysql, oracle, postgresql

import sqlcraft_python
from harness import best_time
from halvin.common.schemas import DatabaseType
from halvin.inference_services import sqlcraft
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceDatabaseRecordsSorting,
)

M = InferenceDatabaseRecordsMatchType
O = InferenceDatabaseRecordsSortOrderType
FILTERS = [
    InferenceDatabaseRecordsFilter(column_name="model_id", match_type=M.eq, match_value=7),
    InferenceDatabaseRecordsFilter(column_name="latency_ms", match_type=M.gt, match_value=12.5),
    InferenceDatabaseRecordsFilter(column_name="created_at", match_type=M.lte, match_value="2024-06-01"),
    InferenceDatabaseRecordsFilter(column_name="request", match_type=M.like, match_value="cat"),
    InferenceDatabaseRecordsFilter(column_name="status", match_type=M.ne, match_value="error"),
]
SORTING = [
    InferenceDatabaseRecordsSorting(column_name="created_at", order_type=O.desc),
    InferenceDatabaseRecordsSorting(column_name="id", order_type=O.asc),
]
LIMIT, OFFSET = 50, 100
# Microsecond operations: more rounds make the best one less dependent on the machine's load.
REPEAT = 15

DIALECTS = [
    # (database type, our class name, SQLAlchemy dialect, pattern match written as ILIKE)
    (DatabaseType.postgresql, "PostgreSQLQueryBuilder", postgresql.dialect(), True),
    (DatabaseType.mysql, "MySQLQueryBuilder", mysql.dialect(), False),
    (DatabaseType.mssql, "MSSQLQueryBuilder", mssql.dialect(), False),
    (DatabaseType.oracle, "OracleQueryBuilder", oracle.dialect(), False),
    # SQLAlchemy has no Tibero dialect; Tibero speaks Oracle's.
    (DatabaseType.tibero, "TiberoQueryBuilder", oracle.dialect(), False),
]

_TABLE = sa.table("inference_logs", *(sa.column(n) for n in
                                      ["id", "model_id", "latency_ms", "created_at", "request", "status"]))
_COMPARE = {
    M.eq: lambda c, v: c == v,
    M.ne: lambda c, v: c != v,
    M.gt: lambda c, v: c > v,
    M.lt: lambda c, v: c < v,
    M.gte: lambda c, v: c >= v,
    M.lte: lambda c, v: c <= v,
}


def sqlalchemy_select(dialect, ilike):
    """The same SELECT made and compiled by SQLAlchemy Core: text and bind values."""
    conditions = []
    for record in FILTERS:
        column = _TABLE.c[record.column_name]
        if record.match_type == M.like:
            pattern = f"%{record.match_value}%"
            conditions.append(column.ilike(pattern) if ilike else column.like(pattern))
        else:
            conditions.append(_COMPARE[record.match_type](column, record.match_value))
    keys = [getattr(_TABLE.c[s.column_name], s.order_type.value)() for s in SORTING]
    stmt = sa.select(_TABLE).where(*conditions).order_by(*keys).limit(LIMIT).offset(OFFSET)
    compiled = stmt.compile(dialect=dialect)
    return str(compiled), compiled.params


def run():
    rows = []
    for db_type, class_name, dialect, ilike in DIALECTS:
        ours = sqlcraft.DBQueryBuilderFactory.get_builder(db_type)
        plain = getattr(sqlcraft_python, class_name)()
        args = dict(table="inference_logs", sorting=SORTING, filters=FILTERS, limit=LIMIT, offset=OFFSET)
        # Same answer first: a speed figure of a different result would mean nothing.
        assert ours.build_select_query(**args) == plain.build_select_query(**args)
        sqlalchemy_select(dialect, ilike)

        def build_ours(b=ours, a=args):
            return b.build_select_query(**a)

        def build_plain(b=plain, a=args):
            return b.build_select_query(**a)

        def build_sqlalchemy(d=dialect, i=ilike):
            return sqlalchemy_select(d, i)

        t_ours = best_time(build_ours, repeat=REPEAT)
        name = f"build_select_query {db_type.value}, 5 filters, 2 sort keys, paged"
        rows.append({"name": name, "ours": t_ours, "peer": best_time(build_sqlalchemy, repeat=REPEAT),
                     "peer_name": f"SQLAlchemy Core select().compile() ({dialect.name})",
                     "goal": ">= 100x faster"})
        rows.append({"name": name, "ours": t_ours, "peer": best_time(build_plain, repeat=REPEAT),
                     "peer_name": "plain-Python transcription (benchmarks/sqlcraft_python.py)",
                     "goal": ">= 5x faster"})
    return rows
