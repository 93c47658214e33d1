// Garbage-collector participation for a native class that holds Python objects: the
// class offers `each(f)`, calling `f(nb::object &)` for every object member.
#pragma once

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

template <class T>
int gc_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    int r = 0;
    nb::inst_ptr<T>(self)->each([&](nb::object &o) {
        if (!r && o.is_valid()) r = visit(o.ptr(), arg);
    });
    return r;
}

template <class T>
int gc_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<T>(self)->each([](nb::object &o) {
        nb::object gone = std::move(o);
        o = nb::none();
    });
    return 0;
}

// For nb::class_<T>(..., nb::type_slots(rt::gc_slots<T>)).
template <class T>
inline PyType_Slot gc_slots[] = {
    {Py_tp_traverse, (void *) gc_traverse<T>},
    {Py_tp_clear, (void *) gc_clear<T>},
    {0, nullptr},
};

}  // namespace taloma::rt
