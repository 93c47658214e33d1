/*
 * Gathers small wrappers around Python calls for text, printing, paths and imports, together with
 * a frame for running a function as a console command. Failures travel as Python errors thrown
 * through C++, both those raised here and those coming from the calls. run_without_options decides
 * from sys.argv whether the process was started as the named command; if so, run_console runs the
 * body, flushes standard output and turns failures into exit statuses. The helpers for standard
 * output keep a closed pipe from causing a second error at exit.
 */
#include "common.hpp"

#include "taloma/rt.hpp"

namespace taloma::zone {

namespace rt = taloma::rt;

nb::str join(std::initializer_list<nb::handle> parts) {
    nb::object items = nb::steal(PyTuple_New((Py_ssize_t) parts.size()));
    if (!items) throw nb::python_error();
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, so each part gets a new one that is released into
    // the tuple. The parts must be str, or the join below raises a TypeError.
    for (nb::handle part : parts) PyTuple_SET_ITEM(items.ptr(), i++, nb::borrow(part).release().ptr());
    PyObject *out = PyUnicode_Join(rt::literal_str("").ptr(), items.ptr());
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

// A negative `to` counts from the end, as in a Python slice: for "image.png" from 0 to -4, n = 9
// makes `to` 5 and the result "image". An end before `from` gives an empty string. A negative
// `from` is not adjusted and raises an IndexError.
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
    // The comparison gives -1 with an error set when the kinds cannot be compared. That error is
    // passed on, while a plain false leads to the ValueError below.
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
    // as_uri() refuses a relative path, so the path is made absolute first.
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
    // Five steps up from the module's folder: /a/b/c/d/e/f gives /a. The count depends on how deep
    // the module lies, so moving it means changing the count.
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
    // Names are bound one after another, so a missing one raises with the earlier ones already set
    // on the target.
    for (const char *name : names) target.attr(name) = import_name(package, name);
}

}  // namespace taloma::zone

namespace taloma::zone {

namespace {

[[noreturn]] void exit_with(int status) {
    PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
    throw nb::python_error();
}

nb::object std_stream(const char *name) { return nb::getattr(rt::cached_import("sys"), name, nb::none()); }

// The reader went away: what is still buffered goes to the null device, so the
// interpreter's own flush at exit finds nothing to complain about.
void silence_stdout() {
    try {
        nb::object out = std_stream("stdout");
        if (out.is_none()) return;
        nb::handle os = rt::cached_import("os");
        nb::object null = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
        // dup2 makes the descriptor behind stdout refer to the null device, after which the extra
        // descriptor from open is no longer needed and can be closed.
        os.attr("dup2")(null, out.attr("fileno")());
        os.attr("close")(null);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;  // no file descriptor behind it: nothing to flush at exit
    }
}

void flush_stdout() {
    nb::object out = std_stream("stdout");
    if (!out.is_none()) out.attr("flush")();
}

// Before a failure is reported or passed on: what was printed goes out if it can.
void settle_stdout() {
    try {
        flush_stdout();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_BrokenPipeError)) silence_stdout();
        else if (!rt::is_ordinary(e)) throw;
    }
}

void report(const nb::python_error &e) {
    try {
        nb::object err = std_stream("stderr");
        if (!err.is_none())
            rt::cached_import("builtins").attr("print")(join({nb::str("Error: "), nb::str(e.value())}),
                                                        nb::arg("file") = err);
    } catch (nb::python_error &again) {
        if (!rt::is_ordinary(again)) throw;  // no way left to say it; the status still does
    }
}

bool runs_as(const char *prog) {
    nb::object argv = nb::getattr(rt::cached_import("sys"), "argv", nb::none());
    // A missing, empty or non-list argv counts as no match. With argv[0] = "/usr/bin/tool", the
    // prog "tool" matches.
    if (!PyList_CheckExact(argv.ptr()) || PyList_GET_SIZE(argv.ptr()) == 0) return false;
    nb::handle first = PyList_GET_ITEM(argv.ptr(), 0);
    return PyUnicode_Check(first.ptr()) && os_path().attr("basename")(first).equal(nb::str(prog));
}

}  // namespace

void run_console(const std::function<int()> &body, bool report_every_error) {
    int status = 0;
    try {
        status = body();
        // Flushed inside the try block, so a reader that closed the pipe is noticed here and not
        // at interpreter exit.
        flush_stdout();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_BrokenPipeError)) {
            silence_stdout();
            exit_with(1);
        }
        settle_stdout();
        // With report_every_error false, a KeyError is passed on and only an encoding error
        // becomes a one-line message with status 1; with it true, both do. Errors that is_ordinary
        // refuses are passed on in either case.
        if (!rt::is_ordinary(e) || !(report_every_error || e.matches(PyExc_UnicodeEncodeError))) throw;
        report(e);
        exit_with(1);
    }
    if (status != 0) exit_with(status);
}

void run_without_options(const char *prog, const char *description, int (*body)(), bool report_every_error) {
    if (!runs_as(prog)) {
        // Outside the named command the body runs without option parsing, its status is ignored
        // and its errors reach the caller unchanged.
        body();
        return;
    }
    run_console(
        [&] {
            nb::object parser = rt::cached_import("argparse").attr("ArgumentParser")(
                nb::arg("prog") = prog, nb::arg("description") = description);
            // The parser defines no options of its own, so this call answers --help and refuses
            // other arguments before the body runs.
            parser.attr("parse_args")();
            return body();
        },
        report_every_error);
}

}  // namespace taloma::zone
