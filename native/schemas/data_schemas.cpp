// SchemaSpec, ColumnSpec, TensorSpec, DataSchema, ColumnDataSchema,
// TensorDataSchema: the named column and tensor schemas of one model input or
// output, and the rules that keep their specifications consistently named.
#include "sig_common.hpp"

namespace schemas {

namespace {

inline const hv::Name k_data_schema_type("DataSchemaType");
inline const hv::Name k_column("column");
inline const hv::Name k_name("name");

const char* const kDataSchemaDoc =
    "A named schema of one model input or output.\n"
    "\n"
    "MLflow describes an input or an output as a plain list of column or tensor\n"
    "specifications. The platform serves models through inference services built\n"
    "on the v2 inference protocol, which accepts several named inputs, so every\n"
    "schema here carries a name.";

// Appends the text of the whole rejected value to the phrase, so the message shows every
// specification and not just the offending one. It does not return, so callers need no branch
// after it.
[[noreturn]] void rule_failed(const char* phrase, py::handle v) {
    hv::raise_text(PyExc_ValueError, hv::concat({py::str(phrase), hv::text_of(v)}));
}

// The naming rule of a schema: all specifications named or none, and named
// ones unique. Returns whether the schema is named and how many
// specifications it has. An empty sequence counts as an unnamed schema: it
// has no names to mix or repeat (a data frame without columns yields one).
std::pair<bool, Py_ssize_t> check_names(py::handle v) {
    py::list names;
    bool seen_none = false;
    bool seen_name = false;
    for (py::handle element : v) {
        // An element without the attribute is treated like one whose name is None. The names are
        // kept in order, None included, so that the list is as long as the sequence.
        py::object name = hv::getattr_or(element, k_name, py::none());
        (name.is_none() ? seen_none : seen_name) = true;
        names.append(name);
    }
    // Names "a" and None set both flags and fail here. This has to come before `named` is worked
    // out, which looks at the first name only.
    if (seen_none && seen_name) rule_failed("Either all or none of the schema should have names: ", v);
    Py_ssize_t count = static_cast<Py_ssize_t>(names.size());
    // With mixtures ruled out, the first name speaks for all of them. The count is tested first
    // because an empty list has no element 0.
    bool named = count > 0 && !names[0].is_none();
    if (named) {
        // A set drops repeats, so "a", "b", "a" gives 2 distinct names against a count of 3 and
        // fails. Unnamed schemas skip this step, since their repeated None would look like a
        // duplicate.
        py::object distinct = hv::steal(PySet_New(names.ptr()));
        if (PySet_GET_SIZE(distinct.ptr()) < count) rule_failed("Duplicated names in the schema: ", v);
    }
    return {named, count};
}

}  // namespace

// Creates the classes from base to derived: each later class fetches its base from the module by
// name, so SchemaSpec must exist before ColumnSpec and TensorSpec, and DataSchema before its two
// variants. The specifications also come before the schemas whose field types mention them.
void define_data_schemas(py::module_& m) {
    hv::Globals ns_m = globals(m);

    hv::Body spec_body("SchemaSpec");
    define_class(m, "SchemaSpec", py::make_tuple(hv::getattr(m, "BaseModel")), nullptr, [&](py::object& ns) {
        // In pydantic 2 an Optional type alone still leaves a field required. The None values put
        // below are what make `name` and `shape` optional; `dtype` gets none and must be given.
        hv::put(ns, "__annotations__", hv::annotations({{"name", "Optional[str]"},
                                                        {"dtype", "Union[str, DataType]"},
                                                        {"shape", "Optional[List[int]]"}}));
        hv::put(ns, "name", py::none());
        hv::put(ns, "shape", py::none());
        hv::put(ns, "validate_name", field_validator(m, spec_body, "validate_name", {"name"}, [](hv::Args a) -> py::object {
                    py::object v = hv::arg_opt_str(a[1], "v");
                    // None means unnamed and passes. An empty text is refused because
                    // `check_names` tests only for None and would count it as a real name.
                    if (!v.is_none() && PyUnicode_GET_LENGTH(v.ptr()) == 0)
                        hv::raise_text(PyExc_ValueError, "Name is empty string");
                    return v;
                }));
    });

    hv::Body column_body("ColumnSpec");
    define_class(m, "ColumnSpec", py::make_tuple(hv::getattr(m, "SchemaSpec")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"shape", "Optional[List[int]]"}}));
        // The default is the one list that `validate_shape` accepts, so a column built without a
        // shape agrees with one that states it.
        py::list default_shape;
        default_shape.append(py::int_(1));
        hv::put(ns, "shape", default_shape);
        hv::put(
            ns, "validate_shape",
            field_validator(
                m, column_body, "validate_shape", {"shape"},
                hv::holding(ns_m, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                    py::object v = hv::arg_opt_list(a[1], "v");
                    // An explicit None is let through, so the shape of a column is either [1] or
                    // None, and readers have to expect both.
                    if (v.is_none()) return v;
                    py::list one;
                    one.append(py::int_(1));
                    // Compares the whole list: [1] passes, while [], [2] and [1, 1] are refused.
                    if (hv::compare(v, one, Py_NE)) {
                        // Looked up only on failure, so the message carries the text of the enum
                        // member as it is bound at that time.
                        py::object column = hv::getattr(module_ns[k_data_schema_type], k_column);
                        hv::raise_text(PyExc_ValueError, hv::concat({py::str("Shape of '"), hv::text_of(column), py::str("' type schema should be [1]")}));
                    }
                    return v;
                })));
    });

    define_class(m, "TensorSpec", py::make_tuple(hv::getattr(m, "SchemaSpec")), nullptr, [&](py::object& ns) {
        // Redeclaring the field without a value drops the None default inherited from SchemaSpec:
        // a tensor must state its shape, and None is no longer accepted.
        hv::put(ns, "__annotations__", hv::annotations({{"shape", "List[int]"}}));
    });

    // Pydantic's model metaclass derives from ABCMeta, so BaseModel and ABC can be combined
    // without a metaclass conflict.
    define_class(m, "DataSchema", py::make_tuple(hv::getattr(m, "BaseModel"), hv::getattr(hv::getattr(m, "abc"), "ABC")), kDataSchemaDoc,
                 [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"name", "str"},
                                 {"type", "Literal[DataSchemaType.column, DataSchemaType.tensor]"},
                                 {"schema_", "Sequence[SchemaSpec]"}}));
        // The trailing underscore keeps the field from shadowing the `schema` method that
        // pydantic's BaseModel already has.
        hv::put(ns, "schema_", schema_field(m));
        // The field is given as "schema" or as "schema_"; files carry "schema".
        put_config(m, ns, "DataSchema", {{"populate_by_name", py::bool_(true)}},
                   {{"allow_population_by_field_name", py::bool_(true)}});
    });

    hv::Body column_schema_body("ColumnDataSchema");
    define_class(m, "ColumnDataSchema", py::make_tuple(hv::getattr(m, "DataSchema")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"type", "Literal[DataSchemaType.column]"},
                                                        {"schema_", "Sequence[ColumnSpec]"}}));
        // The narrower annotation above declares the field anew, which would lose the settings
        // inherited from DataSchema, so the field definition is put again in each subclass.
        hv::put(ns, "schema_", schema_field(m));
        hv::put(ns, "validate_schema",
                field_validator(m, column_schema_body, "validate_schema", {"schema_"}, [](hv::Args a) -> py::object {
                    // Called for its errors alone; the result is dropped because columns may be
                    // unnamed in any number. Two unnamed columns pass, "a" and "b" pass, but "a"
                    // with an unnamed one does not.
                    check_names(a[1]);
                    // What a validator returns becomes the field's value, so the sequence is
                    // handed back unchanged, with a reference of its own because the argument is
                    // only borrowed.
                    return py::reinterpret_borrow<py::object>(a[1]);
                }));
    });

    hv::Body tensor_schema_body("TensorDataSchema");
    define_class(m, "TensorDataSchema", py::make_tuple(hv::getattr(m, "DataSchema")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"type", "Literal[DataSchemaType.tensor]"},
                                                        {"schema_", "Sequence[TensorSpec]"}}));
        hv::put(ns, "schema_", schema_field(m));
        hv::put(ns, "validate_schema",
                field_validator(m, tensor_schema_body, "validate_schema", {"schema_"}, [](hv::Args a) -> py::object {
                    // Gives the named flag and the count: {false, 2} is refused below, while
                    // {false, 1}, {false, 0} and {true, 2} pass. Mixed or repeated names have
                    // already raised inside the call.
                    auto checked = check_names(a[1]);
                    // Unnamed tensors are told apart by position only when there is one.
                    if (!checked.first && checked.second > 1)
                        rule_failed("Tensor name is needed when there are more than one tensors: ", a[1]);
                    return py::reinterpret_borrow<py::object>(a[1]);
                }));
    });
}

}  // namespace schemas
