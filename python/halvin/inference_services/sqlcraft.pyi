from abc import ABC, abstractmethod
from typing import Any, Dict, List, Optional, Tuple, Type, Union

from halvin.common.schemas import DatabaseType
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)

class DBQueryBuilder(ABC):
    identifier_quote: str
    supports_limit_offset: bool
    use_ilike: bool
    def __init__(self) -> None: ...
    def validate_custom_query(self, query: str) -> bool: ...
    def build_select_query(
        self,
        table: str,
        sorting: Optional[
            Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]
        ] = None,
        filters: Optional[List[InferenceDatabaseRecordsFilter]] = None,
        limit: Optional[int] = None,
        offset: Optional[int] = None,
    ) -> Tuple[str, Dict[str, Any]]: ...
    @abstractmethod
    def build_schema_query(self, table_name: str) -> str: ...
    def quote_identifier(self, identifier: str) -> str: ...
    def get_operator(self, match_type: InferenceDatabaseRecordsMatchType) -> str: ...
    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str: ...

class PostgreSQLQueryBuilder(DBQueryBuilder):
    def build_schema_query(self, table_name: str) -> str: ...

class MySQLQueryBuilder(DBQueryBuilder):
    def build_schema_query(self, table_name: str) -> str: ...

class MSSQLQueryBuilder(DBQueryBuilder):
    def build_schema_query(self, table_name: str) -> str: ...

class OracleQueryBuilder(DBQueryBuilder):
    def build_schema_query(self, table_name: str) -> str: ...

class TiberoQueryBuilder(OracleQueryBuilder):
    ...

ConcreteQueryBuilder = Union[
    PostgreSQLQueryBuilder,
    MySQLQueryBuilder,
    OracleQueryBuilder,
    MSSQLQueryBuilder,
    TiberoQueryBuilder,
]
BuilderType = Type[ConcreteQueryBuilder]

class DBQueryBuilderFactory:
    _builders: Dict[DatabaseType, BuilderType]
    ConcreteQueryBuilder = Union[
        PostgreSQLQueryBuilder,
        MySQLQueryBuilder,
        OracleQueryBuilder,
        MSSQLQueryBuilder,
        TiberoQueryBuilder,
    ]
    @classmethod
    def get_builder(cls, db_type: DatabaseType) -> ConcreteQueryBuilder: ...
