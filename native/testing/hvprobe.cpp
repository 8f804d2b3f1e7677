// halvin._hvprobe: a throwaway module built only for the test suite. It makes
// an abstract base, two pydantic models (whichever major is installed) with
// validators, aliases, class variables, private attributes and methods of
// every kind through the shared helper layer, so the layer is proven on its
// own before real modules rely on it.
#include "hv/classes.hpp"
#include "hv/module.hpp"
#include "hv/pyops.hpp"

#include <new>

namespace py = hv::py;

namespace {

py::object make_validator(const char* cls_name, const char* field, py::handle decorator, bool v2) {
    hv::Body body(cls_name);
    py::object fn = body.method("validate", {"cls", "v"}, [field](hv::Args a) -> py::object {
        py::handle v = a[1];
        if (PyLong_Check(v.ptr()) && PyLong_AsLong(v.ptr()) < 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            hv::raise_text(PyExc_ValueError, std::string(field) + " must not be negative");
        }
        return py::reinterpret_borrow<py::object>(v);
    });
    (void)v2;
    return hv::decorate(decorator, py::make_tuple(field), fn);
}

}  // namespace

HV_MODULE(_hvprobe) {
    py::object abc = hv::import_module("abc");
    m.attr("ABC") = abc.attr("ABC");
    for (const char* name : {"ClassVar", "List", "Optional"}) m.attr(name) = hv::import_from("typing", name);
    py::object mb = hv::import_module("halvin.modelbridge");
    bool v2 = hv::arg_bool(mb.attr("PYDANTIC_V2"));
    m.attr("PYDANTIC_V2") = py::bool_(v2);
    m.attr("COMPILED_FUNCTION_TYPES") = mb.attr("COMPILED_FUNCTION_TYPES");
    py::object pydantic = hv::import_module("pydantic");
    m.attr("BaseModel") = pydantic.attr("BaseModel");
    m.attr("Field") = pydantic.attr("Field");
    m.attr("PrivateAttr") = pydantic.attr("PrivateAttr");
    py::object decorator = pydantic.attr(v2 ? "field_validator" : "validator");

    // class Shape(ABC): abstract kind(); concrete describe()
    hv::Body shape("Shape");
    m.attr("Shape") = hv::make_class("Shape", py::make_tuple(m.attr("ABC")), nullptr, [&](py::object& ns) {
        hv::put(ns, "kind", hv::abstractmethod(shape.method("kind", {"self"}, [](hv::Args) -> py::object {
                    return py::none();
                })));
        hv::put(ns, "describe", shape.method("describe", {"self"}, [](hv::Args a) -> py::object {
                    return py::str("shape of kind {}").format(a[0].attr("kind")());
                }));
    });

    // class Record(Shape, BaseModel)
    hv::Body rec("Record");
    m.attr("Record") = hv::make_class("Record", py::make_tuple(m.attr("Shape"), m.attr("BaseModel")), nullptr,
                                      [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"label", "ClassVar[str]"},
                                                        {"count", "int"},
                                                        {"note", "Optional[str]"},
                                                        {"schema_", "List[int]"},
                                                        {"_secret", "Optional[str]"}}));
        hv::put(ns, "label", py::str("probe"));
        hv::put(ns, "note", py::none());
        hv::put(ns, "schema_", m.attr("Field")(py::ellipsis(), py::arg("alias") = "schema"));
        hv::put(ns, "_secret", m.attr("PrivateAttr")(py::arg("default") = "hidden"));
        if (v2) {
            py::dict cfg;
            cfg["ignored_types"] = m.attr("COMPILED_FUNCTION_TYPES");
            cfg["populate_by_name"] = py::bool_(true);
            hv::put(ns, "model_config", pydantic.attr("ConfigDict")(**cfg));
        } else {
            hv::put(ns, "Config", hv::nested_class("Record", "Config",
                                                   {{"allow_population_by_field_name", py::bool_(true)},
                                                    {"underscore_attrs_are_private", py::bool_(true)}}));
        }
        hv::put(ns, "validate_count", make_validator("Record", "count", decorator, v2));
        hv::put(ns, "build", hv::classmethod(rec.method("build", {"cls", "context"}, [](hv::Args a) -> py::object {
                    py::dict kw;
                    kw["count"] = a[1].attr("count");
                    kw["schema"] = py::list();
                    return a[0](**kw);
                })));
        hv::put(ns, "twice", hv::staticmethod(rec.method("twice", {"x"}, [](hv::Args a) -> py::object {
                    return py::reinterpret_borrow<py::object>(a[0]) * py::int_(2);
                })));
        hv::put(ns, "doubled", hv::property(rec.method("doubled", {"self"}, [](hv::Args a) -> py::object {
                    return py::object(a[0].attr("count")) * py::int_(2);
                })));
    });
    py::object record = m.attr("Record");
    // Plain instance methods join after the model class exists.
    hv::FunctionSpec with_default = rec.spec("scaled", {"self", "factor"});
    with_default.defaults = {py::int_(3)};
    hv::attach(record, {
        {"kind", rec.method("kind", {"self"}, [](hv::Args) -> py::object { return py::str("record"); })},
        {"to_dict", rec.method("to_dict", {"self"}, hv::holding(mb, [](hv::Args a, const py::object& bridge) -> py::object {
             py::dict kw;
             kw["by_alias"] = py::bool_(true);
             return bridge.attr("model_dump")(a[0], **kw);
         }))},
        {"_peek", rec.method("_peek", {"self"}, [](hv::Args a) -> py::object { return a[0].attr("_secret"); })},
        {"scaled", hv::make_function(with_default, [](hv::Args a) -> py::object {
             return py::object(a[0].attr("count")) * py::reinterpret_borrow<py::object>(a[1]);
         })},
    });

    // A second model whose validator has the same method name: pydantic 1
    // refuses two validators with one qualified name.
    m.attr("Other") = hv::make_class("Other", py::make_tuple(m.attr("BaseModel")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"count", "int"}}));
        hv::put(ns, "validate_count", make_validator("Other", "count", decorator, v2));
    });

    // Fresh functions on demand, for the reference and collector checks: each
    // returns the object it holds.
    hv::FunctionSpec holder_spec = hv::function_spec("make_holder", {"value"});
    m.attr("make_holder") = hv::make_function(holder_spec, [](hv::Args a) -> py::object {
        hv::FunctionSpec spec = hv::function_spec("held", {"key"}, {py::none()});
        spec.annotations = {{"key", hv::getattr(hv::import_module("builtins"), "object")},
                            {"return", hv::getattr(hv::import_module("builtins"), "object")}};
        return hv::make_function(spec, hv::holding({py::reinterpret_borrow<py::object>(a[0])},
                                                   [](hv::Args, const hv::Held& held) -> py::object {
                                                       return py::reinterpret_borrow<py::object>(held[0]);
                                                   }));
    });

    // A body that runs out of memory: the boundary turns it into MemoryError.
    m.attr("exhaust_memory") = hv::fn("exhaust_memory", {}, [](hv::Args) -> py::object { throw std::bad_alloc(); });
}
