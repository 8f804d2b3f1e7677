#include "models.hpp"
#include "hv/module.hpp"

namespace py = hv::py;

HV_MODULE(models) {
    m.attr("json") = hv::import_module("json");
    m.attr("EmptyDataError") = hv::import_from("pandas.errors", "EmptyDataError");
    m.attr("override") = hv::import_from("typing_extensions", "override");
    for (const char* name : {"ABC", "abstractmethod"}) m.attr(name) = hv::import_from("abc", name);
    m.attr("datetime") = hv::import_from("datetime", "datetime");
    m.attr("pd") = hv::import_module("pandas");
    for (const char* name : {"Optional", "List", "Dict", "Any", "Union"}) m.attr(name) = hv::import_from("typing", name);
    m.attr("PrivateAttr") = hv::import_from("pydantic", "PrivateAttr");
    m.attr("PYDANTIC_V2") = hv::import_from("halvin.modelbridge", "PYDANTIC_V2");
    for (const char* name : {"InferenceDatabaseRecordsQuery", "OwnerData", "TagData", "Serving",
                             "LoggerConnectionDatabaseConfig"}) {
        m.attr(name) = hv::import_from("halvin.inference_services.schemas", name);
    }
    m.attr("DBQueryBuilderFactory") = hv::import_from("halvin.inference_services.sqlcraft", "DBQueryBuilderFactory");
    for (const char* name : {"BasePydanticInfo", "DatabaseConfig"}) m.attr(name) = hv::import_from("halvin.common.schemas", name);
    m.attr("DatabaseClient") = hv::import_from("halvin.common.database", "DatabaseClient");
    m.attr("text") = hv::import_from("sqlalchemy", "text");
    m.attr("DatabaseType") = hv::import_from("halvin.common.values", "DatabaseType");

    models::define_records(m);
    models::define_service(m);
}
