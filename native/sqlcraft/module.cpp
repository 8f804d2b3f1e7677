// Module entry: the imports, in the order the module makes them, then the
// builder classes, the aliases and the factory.
#include "sqlcraft.hpp"
#include "hv/module.hpp"

namespace py = hv::py;

HV_MODULE(sqlcraft) {
    sqlcraft::init_state(m);
    hv::bind_from(m, "abc", {"ABC", "abstractmethod"});
    hv::bind_from(m, "typing", {"Any", "Dict", "Optional", "Tuple", "Union", "List", "Type"});
    hv::bind_from(m, "halvin.inference_services.schemas", {"InferenceDatabaseRecordsFilter", "InferenceDatabaseRecordsSorting"});
    hv::bind_from(m, "halvin.common.schemas", {"DatabaseType"});
    hv::bind_from(m, "halvin.inference_services.schemas", {"InferenceDatabaseRecordsMatchType"});

    py::object base = sqlcraft::make_base_class(m);
    sqlcraft::make_dialect_classes(m, base);
    sqlcraft::make_factory(m);
}
