// Module entry: the imports, in the order the module makes them, then the
// builder classes, the aliases and the factory.
#include "sqlcraft.hpp"
#include "hv/module.hpp"

namespace py = hv::py;

HV_MODULE(sqlcraft) {
    sqlcraft::init_state(m);
    struct Import {
        const char* module;
        std::initializer_list<const char*> names;
    };
    const Import imports[] = {
        {"abc", {"ABC", "abstractmethod"}},
        {"typing", {"Any", "Dict", "Optional", "Tuple", "Union", "List", "Type"}},
        {"halvin.inference_services.schemas", {"InferenceDatabaseRecordsFilter", "InferenceDatabaseRecordsSorting"}},
        {"halvin.common.schemas", {"DatabaseType"}},
        {"halvin.inference_services.schemas", {"InferenceDatabaseRecordsMatchType"}},
    };
    for (const Import& imp : imports) {
        for (const char* name : imp.names) m.attr(name) = hv::import_from(imp.module, name);
    }

    py::object base = sqlcraft::make_base_class(m);
    sqlcraft::make_dialect_classes(m, base);
    sqlcraft::make_factory(m);
}
