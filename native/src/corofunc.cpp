/*
 * Wraps a Python callable in an object that acts like a Python function: it forwards calls, binds
 * as a method, and accepts attributes and weak references. coroutine_function builds each object,
 * gives it its names, and adds the marks by which asyncio and inspect recognise a coroutine
 * function. The type behind it is created once, on the first call, and takes part in garbage
 * collection because the callable or the attribute dict may refer back to the object.
 */
#include "taloma/rt/corofunc.hpp"

#include <structmember.h>

#include "pyerr.hpp"
#include "taloma/rt/py.hpp"

namespace taloma::rt {

namespace {

struct CoroFuncObject {
    PyObject_HEAD
    PyObject *impl;
    // The interpreter finds this pointer through __vectorcalloffset__ and calls it directly, so it
    // must be set before the object is handed out.
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
};

PyObject *cf_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<CoroFuncObject *>(self)->impl, args, nargsf, kwnames);
}

// Access through an instance yields a bound method that puts obj in front of the arguments; access
// through the class passes a null obj and yields the object itself.
PyObject *cf_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int cf_traverse(PyObject *obj, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<CoroFuncObject *>(obj);
    // An instance of a heap type owns a reference to its type, so the collector has to be told of
    // that one too.
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->impl);
    Py_VISIT(self->dict);
    return 0;
}

int cf_clear(PyObject *obj) {
    auto *self = reinterpret_cast<CoroFuncObject *>(obj);
    Py_CLEAR(self->impl);
    Py_CLEAR(self->dict);
    return 0;
}

void cf_dealloc(PyObject *obj) {
    // Untracking comes first, so that a collection started while the fields are being cleared
    // cannot visit a half-dismantled object.
    PyObject_GC_UnTrack(obj);
    if (reinterpret_cast<CoroFuncObject *>(obj)->weakrefs) PyObject_ClearWeakRefs(obj);
    cf_clear(obj);
    // The type is kept in a local because obj is gone after tp_free; its reference is dropped
    // last, since tp_free is still read from it.
    PyTypeObject *tp = Py_TYPE(obj);
    tp->tp_free(obj);
    Py_DECREF(tp);
}

PyObject *cf_repr(PyObject *self) {
    PyObject *q = PyObject_GetAttrString(self, "__qualname__");
    if (!q) return nullptr;
    PyObject *r = PyUnicode_FromFormat("<function %U at %p>", q, self);
    Py_DECREF(q);
    return r;
}

PyMemberDef cf_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(CoroFuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroFuncObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CoroFuncObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject *cf_type() {
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {{Py_tp_call, (void *) PyVectorcall_Call},
                               {Py_tp_descr_get, (void *) cf_descr_get},
                               {Py_tp_members, cf_members},
                               {Py_tp_repr, (void *) cf_repr},
                               {Py_tp_traverse, (void *) cf_traverse},
                               {Py_tp_clear, (void *) cf_clear},
                               {Py_tp_dealloc, (void *) cf_dealloc},
                               {0, nullptr}};
        PyType_Spec spec = {"taloma.native_coroutine_function", sizeof(CoroFuncObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, slots};
        auto *t = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        if (!t) throw nb::python_error();
        return t;
    }();
    return type;
}

}  // namespace

nb::object coroutine_function(nb::object impl, const char *name, const char *qualname,
                              nb::object signature) {
    PyTypeObject *tp = cf_type();
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw nb::python_error();
    auto *self = reinterpret_cast<CoroFuncObject *>(obj);
    self->impl = impl.release().ptr();
    self->vectorcall = cf_vectorcall;
    self->dict = nullptr;
    self->weakrefs = nullptr;
    // From here on f owns the object, so an attribute assignment that throws also releases it.
    nb::object f = nb::steal(obj);
    f.attr("__name__") = nb::str(name);
    f.attr("__qualname__") = nb::str(qualname);
    if (!signature.is_none()) f.attr("__signature__") = signature;
    // The marker asyncio.iscoroutinefunction looks for before 3.14.
    nb::object coroutines = nb::module_::import_("asyncio.coroutines");
    if (nb::hasattr(coroutines, "_is_coroutine"))
        f.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
    // inspect.markcoroutinefunction (3.12+) sets what inspect.iscoroutinefunction reads.
    static nb::handle inspect = cached_import("inspect");
    if (nb::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(f);
    return f;
}

}  // namespace taloma::rt
