// halvin.inference_services.values: the enumerations of inference services.
#include "hv/classes.hpp"
#include "hv/module.hpp"
#include "hv/pyops.hpp"

#include <utility>
#include <vector>

namespace py = hv::py;

namespace {

// Builds one enum class at run time: base becomes the sole entry of the bases tuple, and the
// member names are entered without explicit values, so what each member equals is settled by base
// and auto_, not here.
py::object str_enum(const char* name, const char* doc, py::handle base, py::handle auto_,
                    std::initializer_list<const char*> members) {
    // The callback fills the class namespace in list order, calling auto_ afresh for each name so
    // that no two members are given the result of the same call. It captures members and auto_ by
    // reference, so it must run before this function returns.
    return hv::make_class(name, py::make_tuple(base), doc, [&](py::object& ns) {
        for (const char* member : members) hv::put(ns, member, hv::call(auto_, {}));
    });
}

}  // namespace

HV_MODULE(values) {
    // Must come first: the two lookups below read these names back from m, which also leaves them
    // as attributes of the module.
    hv::bind_from(m, "halvin.common.enum_", {"StrEnum", "auto"});
    py::object StrEnum = hv::getattr(m, "StrEnum");
    py::object auto_ = hv::getattr(m, "auto");

    // The name is given twice, as module attribute and as class name; keep both equal so the class
    // can be found under the name it reports.
    m.attr("InferenceServiceLoggerType") = str_enum("InferenceServiceLoggerType",
                                                    "\n    Enum class for inference service logger types\n"
                                                    "\n    Attributes\n    ----------\n"
                                                    "    external : str\n        External logger type\n"
                                                    "    internal : str\n        Internal logger type\n    ",
                                                    StrEnum, auto_, {"external", "internal"});
    // The docstring is plain text with no link to the member list, so a new operator has to be
    // added to both.
    m.attr("InferenceDatabaseRecordsMatchType") =
        str_enum("InferenceDatabaseRecordsMatchType",
                 "\n    Enum class for database query match types\n"
                 "\n    Attributes\n    ----------\n"
                 "    eq : str\n        Equal to\n"
                 "    like : str\n        Pattern matching using LIKE operator\n"
                 "    gt : str\n        Greater than\n"
                 "    lt : str\n        Less than\n"
                 "    gte : str\n        Greater than or equal to\n"
                 "    lte : str\n        Less than or equal to\n"
                 "    ne : str\n        Not equal to\n    ",
                 StrEnum, auto_, {"eq", "like", "gt", "lt", "gte", "lte", "ne"});
    // Here the callback loops twice, entering asc and then desc.
    m.attr("InferenceDatabaseRecordsSortOrderType") = str_enum("InferenceDatabaseRecordsSortOrderType",
                                                               "\n    Enum class for sort order types\n"
                                                               "\n    Attributes\n    ----------\n"
                                                               "    asc : str\n        Ascending order\n"
                                                               "    desc : str\n        Descending order\n    ",
                                                               StrEnum, auto_, {"asc", "desc"});
}
