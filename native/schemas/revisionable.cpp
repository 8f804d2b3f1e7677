// The records that are built from a builder context and stored as one JSON
// file each: the abstract interface, its data-model base and the revision
// record.
#include "schemas.hpp"

namespace schemas {

namespace {

py::object none() { return py::none(); }

// The interface splits in two. load, to_dict, from_dict, build and get_schema_name are abstract,
// with bodies that just return None. dump, get_filename and extract_schema_name_from_filename are
// concrete; dump relies on to_dict and get_filename on get_schema_name, so a subclass supplies the
// content and the name and inherits the file handling.
py::object make_revisionable(py::module_& m, const hv::Globals& g) {
    hv::Body body("Revisionable");
    return define_class(m, "Revisionable", py::make_tuple(hv::getattr(hv::getattr(m, "abc"), "ABC")), nullptr, [&](py::object& ns) {
        // An attribute bag: construction, equality and repr come from
        // SimpleNamespace, and the repr names the class in the builders' messages.
        hv::put(ns, "BuilderContext", hv::make_class("Revisionable.BuilderContext", py::make_tuple(hv::getattr(m, "SimpleNamespace")),
                                                     nullptr, [](py::object&) {}));

        // to_dict runs before the JSON writer is called, so when it raises nothing has been
        // written to fp. The caller opens and closes fp.
        hv::put(ns, "dump", body.method(hv::function_spec("dump", {"self", "fp"}), hv::holding(g, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                    py::object item = hv::call_method(a[0], "to_dict");
                    py::object encoder = module_ns["CustomEncoder"];
                    hv::call(hv::getattr(module_ns["json"], "dump"), {item, a[1]}, {{"cls", encoder}});
                    return none();
                })));
        // abstractmethod has to be the inner wrapper: it marks the function itself, and
        // classmethod passes that mark on to ABCMeta.
        hv::put(ns, "load", hv::classmethod(hv::abstractmethod(
                                body.method(hv::function_spec("load", {"cls", "fp"}), [](hv::Args) -> py::object { return none(); }))));
        hv::put(ns, "to_dict",
                hv::abstractmethod(body.method(hv::function_spec("to_dict", {"self"}), [](hv::Args) -> py::object { return none(); })));
        // Even the abstract body passes item through arg_dict, so an override that calls up to it
        // gets the same argument handling as RevisionableSchema.from_dict.
        hv::put(ns, "from_dict", hv::abstractmethod(body.method(hv::function_spec("from_dict", {"self", "item"}), [](hv::Args a) -> py::object {
                    hv::arg_dict(a[1], "item");
                    return none();
                })));
        hv::put(ns, "build", hv::classmethod(hv::abstractmethod(
                                 body.method(hv::function_spec("build", {"cls", "context"}), [](hv::Args) -> py::object { return none(); }))));
        // The name is asked of the class the call was made on, so a subclass changes its file by
        // overriding get_schema_name. "halvin_revision" becomes "halvin_revision.json". An empty
        // name or None raises ValueError, otherwise a record could end up in a file called just
        // ".json"; calling this on Revisionable itself takes that path, as its get_schema_name
        // returns None.
        hv::put(ns, "get_filename", hv::classmethod(body.method(hv::function_spec("get_filename", {"cls"}), [](hv::Args a) -> py::object {
                    py::object name = hv::call_method(a[0], "get_schema_name");
                    if (!hv::truth(name)) hv::raise_text(PyExc_ValueError, "not allowed empty schema_name");
                    return hv::result_str(hv::steal(PyNumber_Add(name.ptr(), py::str(".json").ptr())));
                })));
        hv::put(ns, "extract_schema_name_from_filename",
                hv::classmethod(body.method(
                    hv::function_spec("extract_schema_name_from_filename", {"cls", "filename"}, {},
                                      "The schema name in a record file name, or None when the name is not that of a "
                                      "record file.\n\n"
                                      "Needed when records are restored from a stored artifact."),
                    [](hv::Args a) -> py::object {
                        // The test is case-sensitive and looks at the ending alone: "notes.json"
                        // gives "notes" whether or not such a schema exists, and "notes.JSON"
                        // gives None.
                        py::str filename = hv::arg_str(a[1], "filename");
                        if (!hv::truth(hv::call_method(filename, "endswith", {py::str(".json")}))) return none();
                        // The length counts code points, the unit PyUnicode_Substring works in, so
                        // names outside ASCII are cut correctly. "halvin_revision.json" has 20
                        // characters and keeps the first 15. The suffix test above ensures at
                        // least 5, so the end index cannot be negative; ".json" alone gives an
                        // empty string.
                        Py_ssize_t length = PyUnicode_GetLength(filename.ptr());
                        return hv::result_str(hv::steal(PyUnicode_Substring(filename.ptr(), 0, length - 5)));
                    })));
        hv::put(ns, "get_schema_name", hv::classmethod(hv::abstractmethod(
                                           body.method(hv::function_spec("get_schema_name", {"cls"}), [](hv::Args) -> py::object { return none(); }))));
    });
}

// Implements the abstract methods on top of pydantic. Class methods go into the class body, while
// to_dict and from_dict are attached once the class exists. The two option lists differ because
// ignored_types is a pydantic 2 option: it lets objects of the listed types stand in a class body
// without an annotation. Subclasses inherit this configuration.
py::object make_revisionable_schema(py::module_& m, const hv::Globals& g) {
    hv::Body body("RevisionableSchema");
    py::object cls = define_class(
        m, "RevisionableSchema", py::make_tuple(hv::getattr(m, "Revisionable"), hv::getattr(m, "BaseModel")), nullptr, [&](py::object& ns) {
            // ClassVar keeps both names out of the model's fields, so they are not part of what
            // to_dict returns. Neither gets a value here: a subclass must set schema_name, or
            // get_schema_name fails on the missing attribute.
            hv::put(ns, "__annotations__",
                    hv::annotations({{"schema_name", "ClassVar[str]"}, {"revision", "ClassVar[SchemaRevision]"}}));
            // Stored records hold enumeration values, which is what their files carry.
            put_config(m, ns, "RevisionableSchema",
                       {{"use_enum_values", py::bool_(true)}, {"ignored_types", hv::getattr(m, "COMPILED_FUNCTION_TYPES")}},
                       {{"use_enum_values", py::bool_(true)}});
            // The class the call was made on is handed to model_validate as the type to build, so
            // one load serves the subclasses. fp is read but not closed.
            hv::put(ns, "load", hv::classmethod(body.method(hv::function_spec("load", {"cls", "fp"}), hv::holding(g, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                        py::object validate = module_ns["model_validate"];
                        py::object data = hv::call_method(module_ns["json"], "load", {a[1]});
                        return hv::call(validate, {a[0], data});
                    }))));
            // Overrides the abstract build with one that raises. A subclass that does not define
            // build can therefore still be created and loaded from a file; it fails only when
            // build is called.
            hv::put(ns, "build", hv::classmethod(body.method(hv::function_spec("build", {"cls", "context"}), [](hv::Args) -> py::object {
                        hv::raise_value(PyExc_NotImplementedError);
                    })));
            // Read from the class at each call, so the schema_name set in a subclass body is the
            // one that get_filename sees.
            hv::put(ns, "get_schema_name", hv::classmethod(body.method(hv::function_spec("get_schema_name", {"cls"}), [](hv::Args a) -> py::object {
                        return hv::result_str(hv::getattr(a[0], "schema_name"));
                    })));
        });
    // Instance methods join after creation: pydantic 1 would take them for
    // fields, pydantic 2 for non-annotated attributes.
    hv::attach(cls, {
        {"to_dict", body.method(hv::function_spec("to_dict", {"self"}), hv::holding(g, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
             // Writing by alias makes the keys match those validation expects: a field declared
             // through schema_field is written as "schema", not "schema_", and can be read back by
             // load or from_dict.
             return hv::result_dict(hv::call(module_ns["model_dump"], {a[0]}, {{"by_alias", py::bool_(true)}}));
         }))},
        {"from_dict", body.method(hv::function_spec("from_dict", {"self", "item"}), hv::holding(g, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
             // Returns a new record and leaves the instance as it was; self serves just to tell
             // which class to build.
             py::dict item = hv::arg_dict(a[1], "item");
             // A borrowed reference is enough, since the instance in a[0] keeps its type alive
             // during the call.
             py::handle own_type(reinterpret_cast<PyObject*>(Py_TYPE(a[0].ptr())));
             return hv::call(module_ns["model_validate"], {own_type, item});
         }))},
    });
    // to_dict and from_dict must be attached before a subclass is made, because ABCMeta works out
    // at class creation which names are still abstract.
    return cls;
}

// A record whose one field is the revision. Unlike in the base, revision is declared here without
// ClassVar, so each instance has its own value and to_dict includes it.
py::object make_revision(py::module_& m, const hv::Globals& g) {
    hv::Body body("Revision");
    return define_class(m, "Revision", py::make_tuple(hv::getattr(m, "RevisionableSchema")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"schema_name", "ClassVar[str]"}, {"revision", "SchemaRevision"}}));
        hv::put(ns, "schema_name", py::str("halvin_revision"));
        // Takes the directory that holds the record, not the file itself. The file name comes from
        // the class parse was called on, so a subclass with another schema_name reads another
        // file.
        hv::put(ns, "parse", hv::classmethod(body.method(hv::function_spec("parse", {"cls", "path"}), hv::holding(g, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                    py::object path = py::reinterpret_borrow<py::object>(a[1]);
                    // Text has no "/" operator for joining paths, so a str is turned into a Path
                    // first. Other objects are used as they are and must support the division
                    // below.
                    if (PyUnicode_Check(path.ptr())) path = hv::call(module_ns["Path"], {path});
                    py::object filename = hv::call_method(a[0], "get_filename");
                    py::object file = hv::steal(PyNumber_TrueDivide(path.ptr(), filename.ptr()));
                    py::object fp = hv::call(module_ns["open"], {file, py::str("r")});
                    // Always the revision record's own load, whatever class parse was called on.
                    py::object loaded = py::none();  // what a suppressing __exit__ leaves
                    // The file is closed on leaving the block, also when load raises because of
                    // bad JSON or a failed validation.
                    hv::with_block(fp, [&](py::handle opened) { loaded = hv::call_method(module_ns["Revision"], "load", {opened}); });
                    return loaded;
                }))));
        // The class passed in is not used: the result is a Revision even when build is called on a
        // subclass. context.revision is read directly, without the presence test of require, so a
        // missing attribute surfaces as the lookup's own error.
        hv::put(ns, "build", hv::classmethod(body.method(hv::function_spec("build", {"cls", "context"}), hv::holding(g, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                    py::object cls = module_ns["Revision"];
                    return hv::call(cls, {}, {{"revision", hv::getattr(a[1], "revision")}});
                }))));
    });
}

}  // namespace

// The order matters: each class takes its base from the module by name, so the base must be bound
// before the next call. ABC, SimpleNamespace, BaseModel and COMPILED_FUNCTION_TYPES must be there
// before the first.
void define_revisionable(py::module_& m) {
    hv::Globals g = globals(m);
    make_revisionable(m, g);
    make_revisionable_schema(m, g);
    make_revision(m, g);
}

}  // namespace schemas
