#include "common.hpp"

#include "taloma/rt.hpp"

namespace taloma::zone {

namespace rt = taloma::rt;

nb::str join(std::initializer_list<nb::handle> parts) {
    nb::object items = nb::steal(PyTuple_New((Py_ssize_t) parts.size()));
    if (!items) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle part : parts) PyTuple_SET_ITEM(items.ptr(), i++, nb::borrow(part).release().ptr());
    PyObject *out = PyUnicode_Join(rt::literal_str("").ptr(), items.ptr());
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

nb::str substr(nb::handle text, Py_ssize_t from, Py_ssize_t to) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw nb::python_error();
    if (to < 0) to += n;
    PyObject *out = PyUnicode_Substring(text.ptr(), from, to < from ? from : to);
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

void say(nb::handle text) { rt::cached_import("builtins").attr("print")(text); }

void say(const char *text) { say(nb::str(text)); }

void say(const char *prefix, nb::handle value) { say(join({nb::str(prefix), value})); }

void raise_path(PyObject *type, const char *prefix, nb::handle path) {
    nb::str text = join({nb::str(prefix), path});
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

nb::handle os_path() { return rt::cached_import("os.path"); }

bool exists(nb::handle path) { return rt::truthy(os_path().attr("exists")(path)); }

nb::object module_folder(nb::handle module) {
    nb::handle path = os_path();
    return path.attr("dirname")(path.attr("abspath")(module.attr("__file__")));
}

void require_positive_step(nb::handle grid_step) {
    if (PyObject_RichCompareBool(grid_step.ptr(), nb::int_(0).ptr(), Py_GT) == 1) return;
    if (PyErr_Occurred()) throw nb::python_error();
    nb::str text = join({nb::str("grid_step must be a positive integer, not "), nb::str(grid_step)});
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
}

void write_text(nb::handle path, nb::handle text) {
    nb::object file = rt::cached_import("pathlib").attr("Path")(path);
    file.attr("write_text")(text, nb::arg("encoding") = "utf-8");
}

void open_file_url(nb::handle path) {
    nb::object file = rt::cached_import("pathlib").attr("Path")(os_path().attr("abspath")(path));
    nb::module_::import_("webbrowser").attr("open")(file.attr("as_uri")());
}

}  // namespace taloma::zone

namespace taloma::zone {

void setup_import_path(nb::handle module) {
    nb::handle path = os_path();
    nb::object folder = path.attr("dirname")(module.attr("__file__"));
    if (!rt::truthy(path.attr("isabs")(folder))) folder = path.attr("join")(rt::cached_import("os").attr("getcwd")(), folder);
    nb::object src = folder;
    for (int i = 0; i < 5; ++i) src = path.attr("dirname")(src);
    nb::object taloma = path.attr("join")(src, "taloma");
    module.attr("current_dir") = folder;
    module.attr("src_path") = src;
    module.attr("taloma_path") = taloma;
    nb::object search = rt::cached_import("sys").attr("path");
    search.attr("insert")(0, src);
    if (exists(taloma)) search.attr("insert")(0, src);
}

nb::object import_name(const char *package, const char *name) {
    nb::object from = nb::module_::import_(package);
    if (nb::hasattr(from, name)) return from.attr(name);
    nb::str text = join({nb::str("cannot import name '"), nb::str(name), nb::str("' from '"), nb::str(package),
                         nb::str("'")});
    PyErr_SetObject(PyExc_ImportError, text.ptr());
    throw nb::python_error();
}

void import_names(nb::handle target, const char *package, std::initializer_list<const char *> names) {
    for (const char *name : names) target.attr(name) = import_name(package, name);
}

}  // namespace taloma::zone
