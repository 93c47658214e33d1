// Helpers shared by the zone drawing tool's modules: printed lines, path texts kept
// exactly as the caller passed them, and the browser hand-off.
#pragma once

#include <functional>
#include <initializer_list>
#include <nanobind/nanobind.h>

namespace taloma::zone {

namespace nb = nanobind;

// The texts joined with nothing between them (Python strings, so any path survives).
nb::str join(std::initializer_list<nb::handle> parts);

// text[from:to] of a str; a negative `to` counts from the end.
nb::str substr(nb::handle text, Py_ssize_t from, Py_ssize_t to);

// print(text), looked up when called so hosts and tests may redirect it.
void say(nb::handle text);
void say(const char *text);
// print(prefix + value)
void say(const char *prefix, nb::handle value);

// Raises type(prefix + path) with the path exactly as passed.
[[noreturn]] void raise_path(PyObject *type, const char *prefix, nb::handle path);

nb::handle os_path();
bool exists(nb::handle path);

// The folder holding a loaded module's file, absolute.
nb::object module_folder(nb::handle module);

// A grid step must be a positive integer; the caller has checked that it is an int.
void require_positive_step(nb::handle grid_step);

// Writes the whole text as UTF-8; the file is closed on every road.
void write_text(nb::handle path, nb::handle text);

// Asks the host's browser facility to open the file URL of `path`'s absolute form
// (percent-encoded, so a folder named "run#1" or "100%25" still names the file).
void open_file_url(nb::handle path);

}  // namespace taloma::zone

namespace taloma::zone {

// A launcher's import-path set-up: binds current_dir, src_path and taloma_path on the
// module and puts src_path first on sys.path (twice when taloma_path exists).
void setup_import_path(nb::handle module);

// `from <package> import <name>`: ImportError for a missing name.
nb::object import_name(const char *package, const char *name);
// The same for several names, bound on `target`.
void import_names(nb::handle target, const char *package, std::initializer_list<const char *> names);

// How the console programs end. `body` runs and answers the exit status; standard
// output is then flushed, so a closed pipe shows here and not at interpreter exit. A
// closed pipe ends the run quietly with status 1; a UnicodeEncodeError (an output that
// cannot encode the program's text) and, with `report_every_error`, any ordinary error
// end it with one "Error: " line on standard error and status 1. Other failures leave
// unchanged.
void run_console(const std::function<int()> &body, bool report_every_error);

// The main of a console program that takes no options. The command line is read only
// when the process runs as that program (argv[0] names it), so a host calling main()
// keeps its own arguments and gets None back as before. As the program, --help prints
// the usage and `description` (status 0), anything else is a usage error (status 2),
// and the run ends as run_console says (`report_every_error` as there) with the status
// `body` answers.
void run_without_options(const char *prog, const char *description, int (*body)(), bool report_every_error = false);

constexpr const char *kZonePackage = "taloma_inference.deploy.utils.zone_canvas";

}  // namespace taloma::zone
