/*
 * Fills the module namespace with imports, then builds the record and service classes on top of
 * it. The order matters: define_records looks up its base classes, decorator and PrivateAttr there
 * by name while it runs.
 */
#include "models.hpp"
#include "hv/module.hpp"

namespace py = hv::py;

HV_MODULE(models) {
    hv::bind_module(m, "json");
    hv::bind_from(m, "pandas.errors", {"EmptyDataError"});
    hv::bind_from(m, "typing_extensions", {"override"});
    hv::bind_from(m, "abc", {"ABC", "abstractmethod"});
    hv::bind_from(m, "datetime", {"datetime"});
    hv::bind_module(m, "pandas", "pd");
    hv::bind_from(m, "typing", {"Optional", "List", "Dict", "Any", "Union"});
    hv::bind_from(m, "pydantic", {"PrivateAttr"});
    // define_records reads this flag once, to decide whether the class gets a nested Config, so
    // rebinding it later does not alter that class.
    hv::bind_from(m, "halvin.modelbridge", {"PYDANTIC_V2"});
    hv::bind_from(m, "halvin.inference_services.schemas",
                  {"InferenceDatabaseRecordsQuery", "OwnerData", "TagData", "Serving", "LoggerConnectionDatabaseConfig"});
    hv::bind_from(m, "halvin.inference_services.sqlcraft", {"DBQueryBuilderFactory"});
    hv::bind_from(m, "halvin.common.schemas", {"BasePydanticInfo", "DatabaseConfig"});
    hv::bind_from(m, "halvin.common.database", {"DatabaseClient"});
    hv::bind_from(m, "sqlalchemy", {"text"});
    hv::bind_from(m, "halvin.common.values", {"DatabaseType"});

    models::define_records(m);
    models::define_service(m);
}
