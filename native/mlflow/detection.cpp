// Telling a logged model's framework from the flavors MLflow recorded for it.
#include "mlflow.hpp"

namespace hvmlflow {

void define_detection(py::module_& m) {
    m.attr("extract_framework_type_from") = hv::make_function(
        hv::function_spec("extract_framework_type_from", {"model_info"}, {},
                          "Extract the framework type of a logged model from its flavors."),
        hv::holding(module_globals(m), [](hv::Args a, const Globals& g) -> py::object {
            py::handle model_info = a[0];
            py::object flavors = hv::getattr(model_info, "flavors");
            // A model saved through the generic python_function interface has
            // that one flavor and nothing else.
            if (hv::check_status(PyObject_Size(flavors.ptr())) == 1) return hv::getattr(g["ModelFramework"], "pyfunc");

            // The table's own keys are returned, so the result indexes it
            // directly; the first match in table order wins.
            for (py::handle key : g["EVALUATION_FUNC_MAP"]) {
                if (hv::contains(hv::getattr(model_info, "flavors"), key)) return py::reinterpret_borrow<py::object>(key);
            }

            py::object shown = hv::steal(PyObject_Repr(hv::getattr(model_info, "flavors").ptr()));
            raise_text(PyExc_RuntimeError,
                       concat({py::str("not found framework evaluation class: model_info.flavors="), shown}));
        }));
}

}  // namespace hvmlflow
