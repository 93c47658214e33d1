// Cycle-collector support for a nanobind class that holds Python objects:
//
//   nb::type_slots(rt::gc_slots<T, &T::a, &T::b>)   plain nb::object members, listed;
//   nb::type_slots(rt::gc_slots<T>)                 the class offers `each(f)`, calling
//                                                   f(nb::object &) for every member.
//
// tp_traverse visits the members, tp_clear sets them to None (methods then see None,
// never a null reference). traverse_fields and clear_fields also serve alone, where
// only some of the visited members are cleared.
//
// A class that visits and clears containers of its own, `int traverse(visitproc,
// void *)` and a clearing member, takes rt::gc_member_slots<T, &T::clear>.
#pragma once

#include <utility>

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

template <class T, nb::object T::*... Fields>
int traverse_fields(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    T *p = nb::inst_ptr<T>(self);
    if constexpr (sizeof...(Fields) == 0) {
        int r = 0;
        p->each([&](nb::object &o) {
            if (!r && o.is_valid()) r = visit(o.ptr(), arg);
        });
        return r;
    } else {
        for (PyObject *o : {(p->*Fields).ptr()...}) Py_VISIT(o);
        return 0;
    }
}

template <class T, nb::object T::*... Fields>
int clear_fields(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    T *p = nb::inst_ptr<T>(self);
    // Each member is replaced before its old value is released, so a destructor that
    // reaches back into this object sees None.
    if constexpr (sizeof...(Fields) == 0)
        p->each([](nb::object &o) { nb::object gone(std::exchange(o, nb::none())); });
    else
        (nb::object(std::exchange(p->*Fields, nb::none())), ...);
    return 0;
}

template <class T, nb::object T::*... Fields>
inline PyType_Slot gc_slots[] = {{Py_tp_traverse, (void *) &traverse_fields<T, Fields...>},
                                 {Py_tp_clear, (void *) &clear_fields<T, Fields...>},
                                 {0, nullptr}};

template <class T>
int traverse_member(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<T>(self)->traverse(visit, arg);
}

template <class T, auto Clear>
int clear_member(PyObject *self) {
    if (nb::inst_ready(self)) (nb::inst_ptr<T>(self)->*Clear)();
    return 0;
}

template <class T, auto Clear>
inline PyType_Slot gc_member_slots[] = {{Py_tp_traverse, (void *) &traverse_member<T>},
                                        {Py_tp_clear, (void *) &clear_member<T, Clear>},
                                        {0, nullptr}};

// Deallocation in bounded depth for a class whose instances nest (a record holding a
// record holding ...): releasing a chain of them then goes through Python's trashcan,
// as Python's own containers do, instead of one C frame per level, so a chain of any
// length is freed without overflowing the C stack. The class must take part in the
// cycle collector (gc_slots). Call once, right after binding the class.
template <class T>
inline destructor bound_dealloc = nullptr;

template <class T>
void dealloc_in_steps(PyObject *self) {
    PyObject_GC_UnTrack(self);  // the trashcan may keep it for later; it must be untracked
    Py_TRASHCAN_BEGIN(self, dealloc_in_steps<T>)
    bound_dealloc<T>(self);
    Py_TRASHCAN_END
}

template <class T>
void release_nested_in_steps(nb::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    bound_dealloc<T> = type->tp_dealloc;
    type->tp_dealloc = &dealloc_in_steps<T>;
}

}  // namespace taloma::rt
