// halvin.modelbridge: the pydantic-major flag and the six operations that
// dump, validate and inspect data-model classes alike under pydantic 1 and 2.
#include "hv/classes.hpp"
#include "hv/module.hpp"
#include "hv/pyops.hpp"
#include "hv/with_block.hpp"

namespace py = hv::py;

namespace {

// Reads PYDANTIC_V2 from the module namespace at call time, so rebinding the
// module attribute switches the operations.
bool pydantic_v2(const py::dict& globals) { return hv::truth(hv::global(globals, "PYDANTIC_V2")); }

}  // namespace

HV_MODULE(modelbridge) {
    m.attr("types") = hv::import_module("types");
    m.attr("Path") = hv::import_from("pathlib", "Path");
    for (const char* name : {"Any", "Dict", "Tuple", "Type", "Union"}) m.attr(name) = hv::import_from("typing", name);
    py::object pydantic = hv::import_module("pydantic");
    m.attr("pydantic") = pydantic;
    py::object Version = hv::import_from("packaging.version", "Version");
    m.attr("Version") = Version;

    py::object installed = Version(pydantic.attr("__version__"));
    py::object first_v2 = Version("2.0.0");
    m.attr("PYDANTIC_V2") = py::bool_(hv::truth(hv::steal(PyObject_RichCompare(installed.ptr(), first_v2.ptr(), Py_GE))));

    py::object noop = hv::fn("_noop", {}, [](hv::Args) -> py::object { return py::none(); });
    m.attr("_noop") = noop;
    py::object function_type = m.attr("types").attr("FunctionType");
    int is_plain = PyObject_IsInstance(noop.ptr(), function_type.ptr());
    if (is_plain < 0) throw py::error_already_set();
    m.attr("COMPILED_FUNCTION_TYPES") =
        is_plain ? py::tuple() : py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(noop.ptr()))));

    py::dict globals = m.attr("__dict__");

    hv::FunctionSpec dump_spec;
    dump_spec.name = "model_dump";
    dump_spec.params = {"instance"};
    dump_spec.varkw = true;
    dump_spec.doc = "v1: .dict() / v2: .model_dump()";
    m.attr("model_dump") = hv::make_function(
        dump_spec, hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            const char* method = pydantic_v2(module_ns) ? "model_dump" : "dict";
            return hv::result_dict(hv::call_kw(hv::getattr(a[0], method), py::reinterpret_borrow<py::dict>(a[1])));
        }));

    hv::FunctionSpec json_spec = dump_spec;
    json_spec.name = "model_dump_json";
    json_spec.doc = "v1: .json() / v2: .model_dump_json()";
    m.attr("model_dump_json") = hv::make_function(
        json_spec, hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            const char* method = pydantic_v2(module_ns) ? "model_dump_json" : "json";
            return hv::result_str(hv::call_kw(hv::getattr(a[0], method), py::reinterpret_borrow<py::dict>(a[1])));
        }));

    m.attr("model_validate") = hv::fn(
        "model_validate", {"cls", "data"},
        hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            return hv::call_method(a[0], pydantic_v2(module_ns) ? "model_validate" : "parse_obj", {a[1]});
        }),
        "v1: .parse_obj() / v2: .model_validate()");

    m.attr("model_validate_json") = hv::fn(
        "model_validate_json", {"cls", "raw_data"},
        hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            return hv::call_method(a[0], pydantic_v2(module_ns) ? "model_validate_json" : "parse_raw", {a[1]});
        }),
        "v1: .parse_raw() / v2: .model_validate_json()");

    m.attr("model_validate_file") = hv::fn(
        "model_validate_file", {"cls", "file_path"},
        hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            if (!pydantic_v2(module_ns)) return hv::call_method(a[0], "parse_file", {a[1]});
            py::object json = hv::import_module("json");
            // `open` as function code finds it: a module attribute first,
            // then the builtins; NameError when neither has it.
            py::object open = hv::global(module_ns, "open");
            // `with open(path) as fp:` - the file's own __exit__ closes it on
            // every path out, and an error of closing keeps the first one as
            // its context.
            py::object result;
            hv::with_block(hv::call(open, {a[1]}), [&](py::handle fp) {
                py::object data = hv::call_method(json, "load", {fp});
                result = hv::call_method(a[0], "model_validate", {data});
            });
            // An __exit__ that swallowed the error leaves nothing validated.
            if (!result) return py::none();
            return result;
        }),
        "v1: .parse_file() / v2: json.load + model_validate");

    m.attr("get_model_fields") = hv::fn(
        "get_model_fields", {"model_cls"},
        hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            return hv::result_dict(hv::getattr(a[0], pydantic_v2(module_ns) ? "model_fields" : "__fields__"));
        }),
        "v1: __fields__ / v2: model_fields");
}
