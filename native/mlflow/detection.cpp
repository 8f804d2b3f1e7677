// Telling a logged model's framework from the flavors MLflow recorded for it.
#include "mlflow.hpp"

namespace hvmlflow {

void define_detection(py::module_& m) {
    Globals g(m.attr("__dict__"));
    m.attr("extract_framework_type_from") = hv::fn(
        "extract_framework_type_from", {"model_info"},
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::handle model_info = a[0];
            py::object flavors = model_info.attr("flavors");
            Py_ssize_t count = PyObject_Size(flavors.ptr());
            if (count < 0) throw py::error_already_set();
            // A model saved through the generic python_function interface has
            // that one flavor and nothing else.
            if (count == 1) return globals["ModelFramework"].attr("pyfunc");

            // The table's own keys are returned, so the result indexes it
            // directly; the first match in table order wins.
            for (py::handle key : globals["EVALUATION_FUNC_MAP"]) {
                py::object current = model_info.attr("flavors");
                int found = PySequence_Contains(current.ptr(), key.ptr());
                if (found < 0) throw py::error_already_set();
                if (found) return py::reinterpret_borrow<py::object>(key);
            }

            py::object shown = hv::steal(PyObject_Repr(model_info.attr("flavors").ptr()));
            raise_text(PyExc_RuntimeError,
                       concat({py::str("not found framework evaluation class: model_info.flavors="), shown}));
        }),
        "Extract the framework type of a logged model from its flavors.");
}

}  // namespace hvmlflow
