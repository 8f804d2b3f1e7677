// The standard descriptors around a function.
#include "hv/function.hpp"

#include "hv/pyops.hpp"

namespace hv {

py::object classmethod(py::handle f) {
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyClassMethod_Type), f.ptr()));
}
py::object staticmethod(py::handle f) {
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), f.ptr()));
}
// Only the getter is passed, so the property has no setter or deleter and assigning to it raises
// AttributeError.
py::object property(py::handle getter) {
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr()));
}
// Marks f itself with __isabstractmethod__ and returns it, so f must accept attributes;
// update_abstractmethods looks for this flag.
py::object abstractmethod(py::handle f) {
    static PyObject* abstract = nullptr;
    if (abstract == nullptr) abstract = import_from("abc", "abstractmethod").release().ptr();
    return steal(PyObject_CallOneArg(abstract, f.ptr()));
}

}  // namespace hv
