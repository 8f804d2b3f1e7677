// The type aliases of the dialect builders and the factory that picks one.
#include "sqlcraft.hpp"

namespace sqlcraft {

// Needs the five dialect classes, DatabaseType and the names Union and Type to be attributes of
// the module already.
void make_factory(py::module_& m) {
    // The order matters: entry i here belongs to entry i of the keys further down, so both lists
    // must be changed together, along with the count of 5.
    const char* dialects[] = {"PostgreSQLQueryBuilder", "MySQLQueryBuilder", "OracleQueryBuilder",
                              "MSSQLQueryBuilder", "TiberoQueryBuilder"};
    py::tuple members(5);
    for (int i = 0; i < 5; ++i) members[static_cast<std::size_t>(i)] = hv::getattr(m, dialects[i]);
    // Subscripting with a tuple is what Python does for Union[A, B], so this equals writing all
    // five classes between the brackets.
    py::object concrete = hv::steal(PyObject_GetItem(hv::getattr(m, "Union").ptr(), members.ptr()));
    // Both aliases are published before the annotations below are evaluated, because those refer
    // to them by name.
    m.attr("ConcreteQueryBuilder") = concrete;
    m.attr("BuilderType") = hv::steal(PyObject_GetItem(hv::getattr(m, "Type").ptr(), concrete.ptr()));

    // The table is keyed by the members as DatabaseType names them now.
    py::object database_type = hv::getattr(m, "DatabaseType");
    const char* keys[] = {"postgresql", "mysql", "oracle", "mssql", "tibero"};
    py::dict builders;
    for (int i = 0; i < 5; ++i) {
        py::object key = hv::getattr(database_type, keys[i]);
        hv::check_status(PyDict_SetItem(builders.ptr(), key.ptr(), members[static_cast<std::size_t>(i)].ptr()));
    }

    hv::Body body("DBQueryBuilderFactory");
    hv::FunctionSpec spec = hv::function_spec("get_builder", {"cls", "db_type"});
    spec.annotations = hv::evaluate_annotations(module_namespace(), {{"db_type", "DatabaseType"}, {"return", "ConcreteQueryBuilder"}});
    // Since this is wrapped as a class method, a[0] is the class, and a subclass with its own
    // _builders table is served from that one. An absent key gives None and so the ValueError.
    // Each call creates a new builder.
    py::object get_builder = body.method(std::move(spec), [](hv::Args a) -> py::object {
        PyObject* db_type = a[1].ptr();
        py::object table = hv::getattr(a[0], k_builders);
        py::object builder_class = hv::call_method(table, "get", {db_type});
        if (builder_class.is_none()) {
            hv::raise_text(PyExc_ValueError, hv::concat({py::str("Unsupported database type: "), hv::text_of(db_type)}));
        }
        return hv::call(builder_class, {});
    });

    py::dict annotations;
    // The evaluated pairs belong to a temporary that lasts for this loop, so their values can be
    // moved out.
    for (auto& item : hv::evaluate_annotations(module_namespace(), {{"_builders", "Dict[DatabaseType, BuilderType]"}})) {
        annotations[py::str(item.first)] = std::move(item.second);
    }
    m.attr("DBQueryBuilderFactory") =
        hv::make_class("DBQueryBuilderFactory", py::tuple(),
                       "Factory class for creating database-specific query builders", [&](py::object& ns) {
                           hv::put(ns, "__annotations__", annotations);
                           // The class holds this very dict, so entries added to _builders at run
                           // time are found by get_builder.
                           hv::put(ns, "_builders", builders);
                           hv::put(ns, "ConcreteQueryBuilder", concrete);
                           hv::put(ns, "get_builder", hv::classmethod(get_builder));
                       });
}

}  // namespace sqlcraft
