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

inline const hv::Name k_count("count");

py::object make_validator(const char* cls_name, const char* field, py::handle decorator) {
    hv::Body body(cls_name);
    py::object fn = body.method(hv::function_spec("validate", {"cls", "v"}), [field](hv::Args a) -> py::object {
        py::handle v = a[1];
        if (PyLong_Check(v.ptr()) && hv::compare(v, py::int_(0), Py_LT)) {
            hv::raise_text(PyExc_ValueError, std::string(field) + " must not be negative");
        }
        return py::reinterpret_borrow<py::object>(v);
    });
    return hv::decorate(decorator, py::make_tuple(field), fn);
}

}  // namespace

HV_MODULE(_hvprobe) {
    hv::bind_from(m, "abc", {"ABC"});
    hv::bind_from(m, "typing", {"ClassVar", "List", "Optional"});
    py::object mb = hv::import_module("halvin.modelbridge");
    bool v2 = hv::truth(hv::getattr(mb, "PYDANTIC_V2"));
    m.attr("PYDANTIC_V2") = py::bool_(v2);
    m.attr("COMPILED_FUNCTION_TYPES") = hv::getattr(mb, "COMPILED_FUNCTION_TYPES");
    hv::bind_from(m, "pydantic", {"BaseModel", "Field", "PrivateAttr"});
    py::object pydantic = hv::import_module("pydantic");
    py::object decorator = hv::getattr(pydantic, v2 ? "field_validator" : "validator");

    // class Shape(ABC): abstract kind(); concrete describe()
    hv::Body shape("Shape");
    m.attr("Shape") = hv::make_class("Shape", py::make_tuple(hv::getattr(m, "ABC")), nullptr, [&](py::object& ns) {
        hv::put(ns, "kind", hv::abstractmethod(shape.method(hv::function_spec("kind", {"self"}), [](hv::Args) -> py::object {
                    return py::none();
                })));
        hv::put(ns, "describe", shape.method(hv::function_spec("describe", {"self"}), [](hv::Args a) -> py::object {
                    return hv::call_method(py::str("shape of kind {}"), "format", {hv::call_method(a[0], "kind")});
                }));
    });

    // class Record(Shape, BaseModel)
    hv::Body rec("Record");
    py::tuple record_bases = py::make_tuple(hv::getattr(m, "Shape"), hv::getattr(m, "BaseModel"));
    m.attr("Record") = hv::make_class("Record", record_bases, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"label", "ClassVar[str]"},
                                                        {"count", "int"},
                                                        {"note", "Optional[str]"},
                                                        {"schema_", "List[int]"},
                                                        {"_secret", "Optional[str]"}}));
        hv::put(ns, "label", py::str("probe"));
        hv::put(ns, "note", py::none());
        hv::put(ns, "schema_", hv::call(hv::getattr(m, "Field"), {py::ellipsis()}, {{"alias", py::str("schema")}}));
        hv::put(ns, "_secret", hv::call(hv::getattr(m, "PrivateAttr"), {}, {{"default", py::str("hidden")}}));
        if (v2) {
            hv::put(ns, "model_config",
                    hv::call(hv::getattr(pydantic, "ConfigDict"), {},
                             {{"ignored_types", hv::getattr(m, "COMPILED_FUNCTION_TYPES")},
                              {"populate_by_name", py::bool_(true)}}));
        } else {
            hv::put(ns, "Config", hv::nested_class("Record", "Config",
                                                   {{"allow_population_by_field_name", py::bool_(true)},
                                                    {"underscore_attrs_are_private", py::bool_(true)}}));
        }
        hv::put(ns, "validate_count", make_validator("Record", "count", decorator));
        hv::put(ns, "build", hv::classmethod(rec.method(hv::function_spec("build", {"cls", "context"}), [](hv::Args a) -> py::object {
                    py::dict kw;
                    kw["count"] = hv::getattr(a[1], k_count);
                    kw["schema"] = py::list();
                    return hv::call(a[0], {}, kw);
                })));
        hv::put(ns, "twice", hv::staticmethod(rec.method(hv::function_spec("twice", {"x"}), [](hv::Args a) -> py::object {
                    return hv::steal(PyNumber_Multiply(a[0].ptr(), py::int_(2).ptr()));
                })));
        hv::put(ns, "doubled", hv::property(rec.method(hv::function_spec("doubled", {"self"}), [](hv::Args a) -> py::object {
                    return hv::steal(PyNumber_Multiply(hv::getattr(a[0], k_count).ptr(), py::int_(2).ptr()));
                })));
    });
    py::object record = hv::getattr(m, "Record");
    // Plain instance methods join after the model class exists.
    hv::attach(record, {
        {"kind", rec.method(hv::function_spec("kind", {"self"}), [](hv::Args) -> py::object { return py::str("record"); })},
        {"to_dict", rec.method(hv::function_spec("to_dict", {"self"}), hv::holding(mb, [](hv::Args a, const py::object& bridge) -> py::object {
             return hv::call(hv::getattr(bridge, "model_dump"), {a[0]}, {{"by_alias", py::bool_(true)}});
         }))},
        {"_peek", rec.method(hv::function_spec("_peek", {"self"}), [](hv::Args a) -> py::object { return hv::getattr(a[0], "_secret"); })},
        {"scaled", rec.method(hv::function_spec("scaled", {"self", "factor"}, {py::int_(3)}), [](hv::Args a) -> py::object {
             return hv::steal(PyNumber_Multiply(hv::getattr(a[0], k_count).ptr(), a[1].ptr()));
         })},
    });

    // A second model whose validator has the same method name: pydantic 1
    // refuses two validators with one qualified name.
    m.attr("Other") = hv::make_class("Other", py::make_tuple(hv::getattr(m, "BaseModel")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"count", "int"}}));
        hv::put(ns, "validate_count", make_validator("Other", "count", decorator));
    });

    // Fresh functions on demand, for the reference and collector checks: each
    // returns the object it holds.
    m.attr("make_holder") = hv::make_function(hv::function_spec("make_holder", {"value"}), [](hv::Args a) -> py::object {
        hv::FunctionSpec spec = hv::function_spec("held", {"key"}, {py::none()});
        py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        spec.annotations = {{"key", object_type}, {"return", object_type}};
        return hv::make_function(spec, hv::holding({py::reinterpret_borrow<py::object>(a[0])},
                                                   [](hv::Args, const hv::Held& held) -> py::object {
                                                       return py::reinterpret_borrow<py::object>(held[0]);
                                                   }));
    });

    // Fresh functions that call back into Python: `make_caller(callback)` is
    // a function of one argument that calls `callback(obj)` and then returns
    // the callback, read from what its body holds.
    m.attr("make_caller") = hv::make_function(hv::function_spec("make_caller", {"callback"}), [](hv::Args a) -> py::object {
        return hv::make_function(hv::function_spec("call", {"obj"}),
                                 hv::holding({py::reinterpret_borrow<py::object>(a[0])},
                                             [](hv::Args b, const hv::Held& held) -> py::object {
                                                 hv::call(held[0], {b[0]});
                                                 return py::reinterpret_borrow<py::object>(held[0]);
                                             }));
    });

    // A body that runs out of memory: the boundary turns it into MemoryError.
    m.attr("exhaust_memory") = hv::make_function(hv::function_spec("exhaust_memory", {}),
                                                 [](hv::Args) -> py::object { throw std::bad_alloc(); });
}
