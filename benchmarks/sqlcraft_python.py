"""The SQL dialect builders written in plain Python, as the native module behaves.

Kept only as the benchmark's second peer: the same class hierarchy, the same
method calls on the builder (so overrides take effect), the same texts, with
none of the native module's shortcuts.
"""

import re
from abc import ABC, abstractmethod
from typing import Any, Dict, List, Optional, Tuple, Union

from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)

_PLAIN_IDENTIFIER = re.compile(r"[^\W\d_][\w$#]*(?:\.[^\W\d_][\w$#]*)*")
# Quoted parts, comments and parentheses are skipped while looking for a
# top-level ORDER BY.
_ORDER_BY_TOKENS = re.compile(
    r"'(?:[^']|'')*'?|\"(?:[^\"]|\"\")*\"?|\[(?:[^\]]|\]\])*\]?|--[^\n]*|/\*.*?(?:\*/|\Z)|[()]"
    r"|(?<![\w@#$])ORDER\s+BY(?![\w@#$])",
    re.IGNORECASE | re.DOTALL,
)


# A colon that SQLAlchemy's text() would read as a placeholder (or an escape).
_PLACEHOLDER_COLON = re.compile(r":(?=\w*(?![\w:]))")


def _escape_binds(text: str) -> str:
    return _PLACEHOLDER_COLON.sub(r"\\:", text)


def _postgres_literal(name: str) -> str:
    # E'' reads a backslash as an escape whatever standard_conforming_strings says.
    body = _escape_binds(name.replace("\\", "\\\\").replace("'", "''"))
    return f"E'{body}'" if "\\" in name else f"'{body}'"


def _mysql_literal(name: str) -> str:
    # Hex digits read the same with or without NO_BACKSLASH_ESCAPES.
    if "\\" in name:
        return f"_utf8mb4 X'{name.encode().hex().upper()}'"
    body = _escape_binds(name.replace("'", "''"))
    return f"'{body}'"


def _direction(order) -> str:
    text = f"{order}"
    if text.lower() not in ("asc", "desc"):
        raise ValueError(f"Unsupported sort order: {text}")
    return text


def _has_top_level_order_by(sql: str) -> bool:
    depth = 0
    for match in _ORDER_BY_TOKENS.finditer(sql):
        token = match.group()
        if token == "(":
            depth += 1
        elif token == ")":
            depth = max(depth - 1, 0)
        elif depth == 0 and token[:1] in "oO":
            return True
    return False


class DBQueryBuilder(ABC):
    def __init__(self):
        self.identifier_quote = '"'
        self.supports_limit_offset = True
        self.use_ilike = False

    def validate_custom_query(self, query: str) -> bool:
        if not self.identifier_quote:
            return True
        return query.count(self.identifier_quote) % 2 == 0

    def build_select_query(
        self,
        table: str,
        sorting: Optional[Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]] = None,
        filters: Optional[List[InferenceDatabaseRecordsFilter]] = None,
        limit: Optional[int] = None,
        offset: Optional[int] = None,
    ) -> Tuple[str, Dict[str, Any]]:
        if type(table) is not str:
            raise TypeError(f"argument 'table' must be str, not {type(table).__name__}")
        if filters is not None and type(filters) is not list:
            raise TypeError(f"argument 'filters' must be list or None, not {type(filters).__name__}")
        if limit is not None and type(limit) is not int:
            limit = int(limit)
        if offset is not None and type(offset) is not int:
            offset = int(offset)
        query = f"SELECT * FROM {_escape_binds(self.quote_identifier(table))}"
        params: Dict[str, Any] = {}
        if filters:
            conditions = []
            for record in filters:
                name = f"filter_value_{len(params)}"
                params[name] = record.match_value
                if record.match_type == InferenceDatabaseRecordsMatchType.like:
                    params[name] = f"%{record.match_value}%"
                    operator = "ILIKE" if self.use_ilike else "LIKE"
                else:
                    operator = self.get_operator(record.match_type)
                column = _escape_binds(self.quote_identifier(record.column_name))
                conditions.append(f"{column} {operator} :{name}")
            query += " WHERE " + " AND ".join(conditions)
        sorting_list = [sorting] if isinstance(sorting, InferenceDatabaseRecordsSorting) else sorting
        if sorting_list:
            keys = [f"{_escape_binds(self.quote_identifier(s.column_name))} {_direction(s.order_type.value)}"
                    for s in sorting_list]
            query += " ORDER BY " + ", ".join(keys)
        query = self.add_pagination(query, limit, offset)
        return query, params

    @abstractmethod
    def build_schema_query(self, table_name: str) -> str:
        raise NotImplementedError("Subclass must implement build_schema_query")

    def quote_identifier(self, identifier: str) -> str:
        if type(identifier) is not str:
            raise TypeError(f"argument 'identifier' must be str, not {type(identifier).__name__}")
        quote = self.identifier_quote
        if not quote:
            if not _PLAIN_IDENTIFIER.fullmatch(identifier):
                raise ValueError(f"Invalid identifier: {identifier!r}")
            return identifier
        return f"{quote}{identifier.replace(quote, quote * 2)}{quote}"

    def get_operator(self, match_type: InferenceDatabaseRecordsMatchType) -> str:
        table = {
            InferenceDatabaseRecordsMatchType.eq: "=",
            InferenceDatabaseRecordsMatchType.ne: "!=",
            InferenceDatabaseRecordsMatchType.gt: ">",
            InferenceDatabaseRecordsMatchType.lt: "<",
            InferenceDatabaseRecordsMatchType.gte: ">=",
            InferenceDatabaseRecordsMatchType.lte: "<=",
            InferenceDatabaseRecordsMatchType.like: "LIKE",
        }
        try:
            return table[match_type]
        except KeyError:
            raise ValueError(f"Unsupported match type: {match_type}") from None

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        if not self.supports_limit_offset:
            return query
        if limit is not None:
            query += f" LIMIT {limit}"
        if offset is not None:
            query += f" OFFSET {offset}"
        return query


class PostgreSQLQueryBuilder(DBQueryBuilder):
    def __init__(self):
        super().__init__()
        self.use_ilike = True

    def validate_custom_query(self, query: str) -> bool:
        if not super().validate_custom_query(query):
            return False
        return query.count('"') % 2 == 0

    def build_schema_query(self, table_name: str) -> str:
        return f"""
            SELECT column_name, data_type, is_nullable
            FROM information_schema.columns
            WHERE table_name = {_postgres_literal(table_name)}
              AND table_schema = (
                  SELECT n.nspname
                  FROM pg_catalog.pg_class c
                  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
                  WHERE c.oid = to_regclass(quote_ident(columns.table_name))
              )
            ORDER BY ordinal_position
        """


class MySQLQueryBuilder(DBQueryBuilder):
    def __init__(self):
        super().__init__()
        self.identifier_quote = "`"

    def validate_custom_query(self, query: str) -> bool:
        if not super().validate_custom_query(query):
            return False
        return query.count("`") % 2 == 0

    def build_schema_query(self, table_name: str) -> str:
        return f"""
            SELECT column_name, data_type,
                   IF(is_nullable = 'YES', 'true', 'false') as is_nullable
            FROM information_schema.columns
            WHERE table_name = {_mysql_literal(table_name)}
              AND table_schema = DATABASE()
            ORDER BY ordinal_position
        """

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        if limit is None and offset is not None:
            limit = 18446744073709551615
        return super().add_pagination(query, limit, offset)


class MSSQLQueryBuilder(DBQueryBuilder):
    def __init__(self):
        super().__init__()
        self.identifier_quote = "["

    def validate_custom_query(self, query: str) -> bool:
        if not super().validate_custom_query(query):
            return False
        return query.count("[") == query.count("]")

    def build_schema_query(self, table_name: str) -> str:
        escaped = _escape_binds(table_name.replace("'", "''"))
        return f"""
            SELECT COLUMN_NAME as column_name,
                   DATA_TYPE as data_type,
                   CASE WHEN IS_NULLABLE = 'YES' THEN 'true' ELSE 'false' END as is_nullable
            FROM INFORMATION_SCHEMA.COLUMNS
            WHERE TABLE_NAME = N'{escaped}'
              AND TABLE_SCHEMA = OBJECT_SCHEMA_NAME(OBJECT_ID(QUOTENAME(TABLE_NAME)))
            ORDER BY ORDINAL_POSITION
        """

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        if limit is None and offset is None:
            return query
        if not _has_top_level_order_by(query):
            query += " ORDER BY (SELECT NULL)"
        query += f" OFFSET {0 if offset is None else offset} ROWS"
        if limit is not None:
            query += f" FETCH NEXT {limit} ROWS ONLY"
        return query

    def quote_identifier(self, identifier: str) -> str:
        if type(identifier) is not str:
            raise TypeError(f"argument 'identifier' must be str, not {type(identifier).__name__}")
        return f"[{identifier.replace(']', ']]')}]"


class OracleQueryBuilder(DBQueryBuilder):
    def __init__(self):
        super().__init__()
        self.identifier_quote = ""
        self.supports_limit_offset = False

    def validate_custom_query(self, query: str) -> bool:
        return super().validate_custom_query(query)

    def build_schema_query(self, table_name: str) -> str:
        escaped = _escape_binds(table_name.replace("'", "''"))
        return f"""
            SELECT
                column_name,
                data_type,
                CASE
                    WHEN nullable = 'Y' THEN 'true'
                    ELSE 'false'
                END as is_nullable
            FROM all_tab_columns
            WHERE table_name = UPPER('{escaped}')
              AND owner = SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA')
            ORDER BY column_id
        """

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        if limit is None and offset is None:
            return query
        bound = ") a" if limit is None else f") a WHERE ROWNUM <= {(offset or 0) + limit}"
        return f"""
                SELECT * FROM (
                    SELECT a.*, ROWNUM rnum FROM (
                        {query}
                    {bound}
                ) WHERE rnum > {offset or 0}
            """


class TiberoQueryBuilder(OracleQueryBuilder):
    """Tibero uses Oracle-compatible syntax"""
