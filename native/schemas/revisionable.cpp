// The records that are built from a builder context and stored as one JSON
// file each: the abstract interface, its data-model base and the revision
// record.
#include "schemas.hpp"

namespace schemas {

namespace {

py::object none() { return py::none(); }

py::object make_revisionable(py::module_& m, const py::dict& g) {
    hv::Body body("Revisionable");
    return define_class(m, "Revisionable", py::make_tuple(m.attr("abc").attr("ABC")), nullptr, [&](py::object& ns) {
        // An attribute bag: construction, equality and repr come from
        // SimpleNamespace, and the repr names the class in the builders' messages.
        hv::put(ns, "BuilderContext", hv::make_class("Revisionable.BuilderContext", py::make_tuple(m.attr("SimpleNamespace")),
                                                     nullptr, [](py::object&) {}));

        hv::put(ns, "dump", body.method("dump", {"self", "fp"}, hv::holding(g, [](hv::Args a, const py::dict& module_ns) -> py::object {
                    py::object item = a[0].attr("to_dict")();
                    py::dict kw;
                    kw["cls"] = global(module_ns, "CustomEncoder");
                    hv::call(hv::getattr(global(module_ns, "json"), "dump"), {item, a[1]}, kw);
                    return none();
                })));
        hv::put(ns, "load", hv::classmethod(hv::abstractmethod(
                                body.method("load", {"cls", "fp"}, [](hv::Args) -> py::object { return none(); }))));
        hv::put(ns, "to_dict",
                hv::abstractmethod(body.method("to_dict", {"self"}, [](hv::Args) -> py::object { return none(); })));
        hv::put(ns, "from_dict", hv::abstractmethod(body.method("from_dict", {"self", "item"}, [](hv::Args a) -> py::object {
                    hv::arg_dict(a[1], "item");
                    return none();
                })));
        hv::put(ns, "build", hv::classmethod(hv::abstractmethod(
                                 body.method("build", {"cls", "context"}, [](hv::Args) -> py::object { return none(); }))));
        hv::put(ns, "get_filename", hv::classmethod(body.method("get_filename", {"cls"}, [](hv::Args a) -> py::object {
                    py::object name = a[0].attr("get_schema_name")();
                    if (!hv::arg_bool(name)) hv::raise_text(PyExc_ValueError, "not allowed empty schema_name");
                    return hv::result_str(hv::steal(PyNumber_Add(name.ptr(), py::str(".json").ptr())));
                })));
        hv::put(ns, "extract_schema_name_from_filename",
                hv::classmethod(body.method(
                    "extract_schema_name_from_filename", {"cls", "filename"},
                    [](hv::Args a) -> py::object {
                        py::str filename = hv::arg_str(a[1], "filename");
                        if (!hv::arg_bool(filename.attr("endswith")(".json"))) return none();
                        Py_ssize_t length = PyUnicode_GetLength(filename.ptr());
                        return hv::result_str(hv::steal(PyUnicode_Substring(filename.ptr(), 0, length - 5)));
                    },
                    "The schema name in a record file name, or None when the name is not that of a record file.\n\n"
                    "Needed when records are restored from a stored artifact.")));
        hv::put(ns, "get_schema_name", hv::classmethod(hv::abstractmethod(
                                           body.method("get_schema_name", {"cls"}, [](hv::Args) -> py::object { return none(); }))));
    });
}

py::object make_revisionable_schema(py::module_& m, const py::dict& g) {
    hv::Body body("RevisionableSchema");
    py::object cls = define_class(
        m, "RevisionableSchema", py::make_tuple(m.attr("Revisionable"), m.attr("BaseModel")), nullptr, [&](py::object& ns) {
            hv::put(ns, "__annotations__",
                    hv::annotations({{"schema_name", "ClassVar[str]"}, {"revision", "ClassVar[SchemaRevision]"}}));
            // Stored records hold enumeration values, which is what their files carry.
            put_config(m, ns, "RevisionableSchema",
                       {{"use_enum_values", py::bool_(true)}, {"ignored_types", m.attr("COMPILED_FUNCTION_TYPES")}},
                       {{"use_enum_values", py::bool_(true)}});
            hv::put(ns, "load", hv::classmethod(body.method("load", {"cls", "fp"}, hv::holding(g, [](hv::Args a, const py::dict& module_ns) -> py::object {
                        py::object validate = global(module_ns, "model_validate");
                        py::object data = global(module_ns, "json").attr("load")(a[1]);
                        return validate(a[0], data);
                    }))));
            hv::put(ns, "build", hv::classmethod(body.method("build", {"cls", "context"}, [](hv::Args) -> py::object {
                        hv::raise_value(PyExc_NotImplementedError);
                    })));
            hv::put(ns, "get_schema_name", hv::classmethod(body.method("get_schema_name", {"cls"}, [](hv::Args a) -> py::object {
                        return hv::result_str(hv::getattr(a[0], "schema_name"));
                    })));
        });
    // Instance methods join after creation: pydantic 1 would take them for
    // fields, pydantic 2 for non-annotated attributes.
    hv::attach(cls, {
        {"to_dict", body.method("to_dict", {"self"}, hv::holding(g, [](hv::Args a, const py::dict& module_ns) -> py::object {
             py::dict kw;
             kw["by_alias"] = py::bool_(true);
             return hv::result_dict(hv::call(global(module_ns, "model_dump"), {a[0]}, kw));
         }))},
        {"from_dict", body.method("from_dict", {"self", "item"}, hv::holding(g, [](hv::Args a, const py::dict& module_ns) -> py::object {
             py::dict item = hv::arg_dict(a[1], "item");
             return global(module_ns, "model_validate")(py::type::handle_of(a[0]), item);
         }))},
    });
    return cls;
}

py::object make_revision(py::module_& m, const py::dict& g) {
    hv::Body body("Revision");
    return define_class(m, "Revision", py::make_tuple(m.attr("RevisionableSchema")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"schema_name", "ClassVar[str]"}, {"revision", "SchemaRevision"}}));
        hv::put(ns, "schema_name", py::str("halvin_revision"));
        hv::put(ns, "parse", hv::classmethod(body.method("parse", {"cls", "path"}, hv::holding(g, [](hv::Args a, const py::dict& module_ns) -> py::object {
                    py::object path = py::reinterpret_borrow<py::object>(a[1]);
                    if (PyUnicode_Check(path.ptr())) path = global(module_ns, "Path")(path);
                    py::object filename = a[0].attr("get_filename")();
                    py::object file = hv::steal(PyNumber_TrueDivide(path.ptr(), filename.ptr()));
                    py::object fp = global(module_ns, "open")(file, "r");
                    // Always the revision record's own load, whatever class parse was called on.
                    py::object loaded = py::none();  // what a suppressing __exit__ leaves
                    hv::with_block(fp, [&](py::handle opened) { loaded = global(module_ns, "Revision").attr("load")(opened); });
                    return loaded;
                }))));
        hv::put(ns, "build", hv::classmethod(body.method("build", {"cls", "context"}, hv::holding(g, [](hv::Args a, const py::dict& module_ns) -> py::object {
                    py::object cls = global(module_ns, "Revision");
                    return cls(py::arg("revision") = a[1].attr("revision"));
                }))));
    });
}

}  // namespace

void define_revisionable(py::module_& m) {
    py::dict g = globals(m);
    make_revisionable(m, g);
    make_revisionable_schema(m, g);
    make_revision(m, g);
}

}  // namespace schemas
