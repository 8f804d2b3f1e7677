// halvin.common.enum_: the string enumeration base of the package.
#include "hv/classes.hpp"
#include "hv/module.hpp"
#include "hv/pyops.hpp"

namespace py = hv::py;

namespace {

constexpr const char* kStrEnumDoc = "\n    Mixin class for using auto()\n    ";

constexpr const char* kGenerateDoc =
    "\n"
    "        Reference: the standard library's enum documentation, section on automatic values.\n"
    "        Used by auto to get an appropriate value for an enum member\n"
    "        ";

constexpr const char* kHasValueDoc =
    "\n"
    "        Check if the value is in the enum\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        value : str\n"
    "            The value to check\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        bool\n"
    "            True if the value is in the enum, False otherwise\n"
    "\n"
    "        Examples\n"
    "        --------\n"
    "        >>> class Color(StrEnum):\n"
    "        ...     red = auto()\n"
    "        ...     green = auto()\n"
    "        ...     blue = auto()\n"
    "        >>> Color.has_value(\"red\")\n"
    "        True\n"
    "        ";

}  // namespace

HV_MODULE(enum_) {
    // These bindings come first because the code below reads auto and Enum back from the module.
    hv::bind_from(m, "enum", {"Enum", "auto"});
    hv::bind_from(m, "typing", {"Any", "List"});
    py::object auto_ = hv::getattr(m, "auto");
    m.attr("_") = auto_;

    hv::Body body("StrEnum");
    // The order matters: enum requires the data type to come before Enum among the bases. With str
    // first, each member is itself a string.
    py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                     hv::getattr(m, "Enum"));
    // The class defines no members of its own, which is what allows it to be subclassed, since an
    // enumeration with members cannot be extended.
    m.attr("StrEnum") = hv::make_class("StrEnum", bases, kStrEnumDoc, [&](py::object& ns) {
        hv::put(ns, "_generate_next_value_",
                hv::staticmethod(body.method(
                    hv::function_spec("_generate_next_value_", {"name", "start", "count", "last_values"}, {},
                                      kGenerateDoc),
                    [](hv::Args a) -> py::object {
                        // The member's name becomes its value, so `red = auto()` gives "red". The
                        // other three arguments pass through their argument helpers, but the
                        // results are dropped and do not affect the value.
                        py::str name = hv::arg_str(a[0], "name");
                        hv::arg_int(a[1], "start");
                        hv::arg_int(a[2], "count");
                        hv::arg_list(a[3], "last_values");
                        return std::move(name);
                    })));
        // Shared by __repr__ and __str__, so both show the bare name. For a member written `red =
        // "r"`, they give "red" although the string itself equals "r".
        auto name_of = [](hv::Args a) -> py::object { return hv::result_str(hv::getattr(a[0], "name")); };
        hv::put(ns, "__repr__", body.method(hv::function_spec("__repr__", {"self"}), name_of));
        hv::put(ns, "__str__", body.method(hv::function_spec("__str__", {"self"}), name_of));
        hv::put(ns, "has_value",
                hv::classmethod(body.method(hv::function_spec("has_value", {"cls", "value"}, {}, kHasValueDoc),
                                            [](hv::Args a) -> py::object {
                                                py::str value = hv::arg_str(a[1], "value");
                                                // Enum keeps this map from values to members, so the
                                                // test is a key lookup by value, not by name: with
                                                // `red = "r"`, has_value("r") is true and
                                                // has_value("red") is false. On StrEnum itself the
                                                // map is empty and the answer is false.
                                                py::object members = hv::getattr(a[0], "_value2member_map_");
                                                return py::bool_(hv::contains(members, value));
                                            })));
    });
}
