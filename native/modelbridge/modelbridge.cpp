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
    hv::bind_module(m, "types");
    hv::bind_from(m, "pathlib", {"Path"});
    hv::bind_from(m, "typing", {"Any", "Dict", "Tuple", "Type", "Union"});
    hv::bind_module(m, "pydantic");
    hv::bind_from(m, "packaging.version", {"Version"});

    py::object Version = hv::getattr(m, "Version");
    py::object installed = hv::call(Version, {hv::getattr(hv::getattr(m, "pydantic"), "__version__")});
    py::object first_v2 = hv::call(Version, {py::str("2.0.0")});
    m.attr("PYDANTIC_V2") = py::bool_(hv::compare(installed, first_v2, Py_GE));

    py::object noop = hv::make_function(hv::function_spec("_noop", {}), [](hv::Args) -> py::object { return py::none(); });
    m.attr("_noop") = noop;
    bool is_plain = hv::is_instance(noop, hv::getattr(hv::getattr(m, "types"), "FunctionType"));
    m.attr("COMPILED_FUNCTION_TYPES") =
        is_plain ? py::tuple() : py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(noop.ptr()))));

    py::dict globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));

    hv::FunctionSpec dump_spec = hv::function_spec("model_dump", {"instance"}, {}, "v1: .dict() / v2: .model_dump()");
    dump_spec.varkw = true;
    m.attr("model_dump") = hv::make_function(
        dump_spec, hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            const char* method = pydantic_v2(module_ns) ? "model_dump" : "dict";
            return hv::result_dict(hv::call(hv::getattr(a[0], method), {}, py::reinterpret_borrow<py::dict>(a[1])));
        }));

    hv::FunctionSpec json_spec =
        hv::function_spec("model_dump_json", {"instance"}, {}, "v1: .json() / v2: .model_dump_json()");
    json_spec.varkw = true;
    m.attr("model_dump_json") = hv::make_function(
        json_spec, hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            const char* method = pydantic_v2(module_ns) ? "model_dump_json" : "json";
            return hv::result_str(hv::call(hv::getattr(a[0], method), {}, py::reinterpret_borrow<py::dict>(a[1])));
        }));

    m.attr("model_validate") = hv::make_function(
        hv::function_spec("model_validate", {"cls", "data"}, {}, "v1: .parse_obj() / v2: .model_validate()"),
        hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            return hv::call_method(a[0], pydantic_v2(module_ns) ? "model_validate" : "parse_obj", {a[1]});
        }));

    m.attr("model_validate_json") = hv::make_function(
        hv::function_spec("model_validate_json", {"cls", "raw_data"}, {}, "v1: .parse_raw() / v2: .model_validate_json()"),
        hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            return hv::call_method(a[0], pydantic_v2(module_ns) ? "model_validate_json" : "parse_raw", {a[1]});
        }));

    m.attr("model_validate_file") = hv::make_function(
        hv::function_spec("model_validate_file", {"cls", "file_path"}, {}, "v1: .parse_file() / v2: json.load + model_validate"),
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
        }));

    m.attr("get_model_fields") = hv::make_function(
        hv::function_spec("get_model_fields", {"model_cls"}, {}, "v1: __fields__ / v2: model_fields"),
        hv::holding(globals, [](hv::Args a, const py::dict& module_ns) -> py::object {
            return hv::result_dict(hv::getattr(a[0], pydantic_v2(module_ns) ? "model_fields" : "__fields__"));
        }));
}
