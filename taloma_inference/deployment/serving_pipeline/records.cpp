// The pipeline records: plain value records (fields in order, positional or keyword
// construction, field-wise equality) with their camel-case backend form.
#include <array>

#include "common.hpp"

namespace taloma::serving_pipeline {

namespace {

// Tag makes each record a distinct C++ type whatever its field count, so each can be bound to a
// Python class of its own. Keeping the fields in one array lets comparison, repr and pickling loop
// over them instead of being written out per record.
template <int Tag, size_t N>
struct Record {
    std::array<nb::object, N> f;

    template <class F>
    void each(F fn) {
        for (nb::object &o : f) fn(o);
    }
};

// These values index Record::f, so their order has to match the name tables below and the
// initializers in bind_records. AGG_STATUS is 2, for instance, and kAggFields[2] is "status".
enum AppField { APP_ID, APP_VERSION, APP_DEPLOYMENT_ID, APP_STATUS };
enum AggField { AGG_ACTION_ID, AGG_ID, AGG_STATUS, AGG_IS_RUNNING, AGG_CREATED_AT, AGG_UPDATED_AT };
enum CfgField {
    CFG_NAME, CFG_DESCRIPTION, CFG_APPLICATIONS, CFG_AGGREGATORS, CFG_ID, CFG_PROJECT_ID, CFG_USER_ID,
    CFG_STATUS, CFG_CREATED_AT, CFG_UPDATED_AT
};

using AppRecord = Record<0, 4>;
using AggRecord = Record<1, 6>;
using CfgRecord = Record<2, 10>;

// One table serves as property names, repr labels and the keys of the pickled state, so renaming
// or moving an entry affects all three.
constexpr std::array<const char *, 4> kAppFields{"application_id", "application_version", "deployment_id", "status"};
constexpr std::array<const char *, 6> kAggFields{"action_id", "id", "status", "is_running", "created_at", "updated_at"};
constexpr std::array<const char *, 10> kCfgFields{"name", "description", "applications", "aggregators", "id",
                                                  "project_id", "user_id", "status", "created_at", "updated_at"};

// Set by bind_records and used as the class of nested entries, so a configuration read through a
// subclass still gets the base ApplicationDeployment and Aggregator.
nb::handle app_type, agg_type;

// --- reading the backend form -----------------------------------------------------------

nb::object lookup(nb::handle data, const char *key, nb::handle fallback) {
    // Returns a borrowed reference, hence the borrow below. Null means either a missing key or an
    // error, which the next test tells apart. The fallback stands in for a missing key only: a key
    // present with None gives None. data must be a dict, as this call takes no other mapping.
    PyObject *v = PyDict_GetItemWithError(data.ptr(), rt::literal_str(key).ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(fallback);
}

nb::object as_text(nb::handle v) {
    // An exact str is handed back as the same object. Other values, subclasses of str included, go
    // through str(), so 42 becomes "42".
    if (PyUnicode_CheckExact(v.ptr())) return nb::borrow(v);
    return nb::str(v);
}

// Optional ids: converted only when non-empty, so None and "" stay as they came.
nb::object text_if_present(nb::handle v) { return rt::truthy(v) ? as_text(v) : nb::borrow(v); }

nb::object empty_text() { return nb::str(""); }

// Converts the entries under key into a new list, in order. A missing key gives an empty list. An
// entry that fails to convert ends the whole read with its exception.
template <class Convert>
nb::list read_entries(nb::handle data, const char *key, Convert convert) {
    nb::object value = lookup(data, key, nb::list());
    nb::list out;
    // Python's own error for a value that cannot be gone through.
    nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *entry = PyIter_Next(it.ptr())) out.append(convert(nb::steal(entry)));
    // PyIter_Next returns null both at the end and on an error, so without this test a failing
    // iterator would pass for a shorter list.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// cls is the class from_dict was called on, so a subclass builds its own instances, through its
// constructor and with keywords. The application id is turned into text, while version and status
// are handed over as they came.
nb::object app_from_dict(nb::handle cls, nb::handle data) {
    rt::require_map(data, "data");
    nb::object application_id = as_text(lookup(data, "_idApplication", empty_text()));
    nb::object deployment_id = text_if_present(lookup(data, "_idDeployment", nb::none()));
    return cls("application_id"_a = application_id,
               "application_version"_a = lookup(data, "applicationVersion", empty_text()),
               "deployment_id"_a = deployment_id, "status"_a = lookup(data, "status", nb::none()));
}

nb::object agg_from_dict(nb::handle cls, nb::handle data) {
    rt::require_map(data, "data");
    // Only the two ids are converted to text. An absent id stays None, whereas an absent action id
    // becomes "".
    nb::object id = text_if_present(lookup(data, "_id", nb::none()));
    nb::object action_id = as_text(lookup(data, "_idAction", empty_text()));
    return cls("action_id"_a = action_id, "id"_a = id, "status"_a = lookup(data, "status", nb::none()),
               "is_running"_a = lookup(data, "isRunning", nb::none()),
               "created_at"_a = lookup(data, "createdAt", nb::none()),
               "updated_at"_a = lookup(data, "updatedAt", nb::none()));
}

nb::object cfg_from_dict(nb::handle cls, nb::handle data) {
    rt::require_map(data, "data");
    nb::list applications = read_entries(data, "applications", [](nb::handle e) { return app_from_dict(app_type, e); });
    nb::list aggregators = read_entries(data, "aggregators", [](nb::handle e) { return agg_from_dict(agg_type, e); });
    nb::object id = lookup(data, "_id", nb::none());
    // "id" is consulted when "_id" is missing or empty: {"_id": "", "id": 7} gives "7" after the
    // conversion below.
    if (!rt::truthy(id)) id = lookup(data, "id", nb::none());
    id = text_if_present(id);
    nb::object project_id = text_if_present(lookup(data, "_idProject", nb::none()));
    nb::object user_id = text_if_present(lookup(data, "_idUser", nb::none()));
    return cls("name"_a = lookup(data, "name", empty_text()), "description"_a = lookup(data, "description", empty_text()),
               "applications"_a = applications, "aggregators"_a = aggregators, "id"_a = id,
               "project_id"_a = project_id, "user_id"_a = user_id, "status"_a = lookup(data, "status", nb::none()),
               "created_at"_a = lookup(data, "createdAt", nb::none()),
               "updated_at"_a = lookup(data, "updatedAt", nb::none()));
}

// --- writing the backend form -----------------------------------------------------------

void put(nb::dict &d, const char *key, nb::handle v) { d[rt::literal_str(key)] = v; }

// Leaves out whatever is falsy, so None and "" never reach the backend as values of these keys.
void put_if_present(nb::dict &d, const char *key, nb::handle v) {
    if (rt::truthy(v)) put(d, key, v);
}

nb::list entries_of(nb::handle records) {
    nb::list out;
    // to_dict is looked up on the entry itself, so a subclass can supply its own form.
    for (nb::handle r : records) out.append(r.attr("to_dict")());
    return out;
}

nb::dict app_to_dict(AppRecord &r) {
    std::array<nb::object, 4> f = r.f;  // held: a field's __bool__ may reassign fields
    nb::dict d;
    // The application id and version are written even when empty. Deployment id and status are
    // left out in that case.
    put(d, "_idApplication", f[APP_ID]);
    put(d, "applicationVersion", f[APP_VERSION]);
    put_if_present(d, "_idDeployment", f[APP_DEPLOYMENT_ID]);
    put_if_present(d, "status", f[APP_STATUS]);
    return d;
}

nb::dict agg_to_dict(AggRecord &r) {
    // Copies the references for the same reason as in app_to_dict: truth tests below may run
    // Python code that reassigns the record's fields.
    std::array<nb::object, 6> f = r.f;
    nb::dict d;
    put(d, "_idAction", f[AGG_ACTION_ID]);
    put_if_present(d, "_id", f[AGG_ID]);
    put_if_present(d, "status", f[AGG_STATUS]);
    // Tested against None rather than for truth, because False is a real answer here and must be
    // sent. put_if_present would drop it.
    if (!f[AGG_IS_RUNNING].is_none()) put(d, "isRunning", f[AGG_IS_RUNNING]);
    put_if_present(d, "createdAt", f[AGG_CREATED_AT]);
    put_if_present(d, "updatedAt", f[AGG_UPDATED_AT]);
    return d;
}

// Entries are asked for their own to_dict, so a configuration listed inside itself
// recurses: one guarded level per configuration.
nb::dict cfg_to_dict(CfgRecord &r) {
    rt::RecursionGuard guard(" while converting a pipeline configuration");
    std::array<nb::object, 10> f = r.f;
    // Direct callers of to_dict get these two checks without validate_config. Application ids are
    // not checked at this point.
    if (blank(f[CFG_NAME])) rt::raise_text(PyExc_ValueError, "Pipeline name is required");
    if (!rt::truthy(f[CFG_APPLICATIONS])) rt::raise_text(PyExc_ValueError, "At least one application is required");
    nb::dict d;
    put(d, "name", f[CFG_NAME]);
    // A missing description is sent as "", while empty aggregators are left out altogether.
    // user_id has no key in this form, so a configuration written and read back has None there.
    put(d, "description", rt::truthy(f[CFG_DESCRIPTION]) ? f[CFG_DESCRIPTION] : empty_text());
    put(d, "applications", entries_of(f[CFG_APPLICATIONS]));
    if (rt::truthy(f[CFG_AGGREGATORS])) put(d, "aggregators", entries_of(f[CFG_AGGREGATORS]));
    put_if_present(d, "_id", f[CFG_ID]);
    put_if_present(d, "_idProject", f[CFG_PROJECT_ID]);
    put_if_present(d, "status", f[CFG_STATUS]);
    put_if_present(d, "createdAt", f[CFG_CREATED_AT]);
    put_if_present(d, "updatedAt", f[CFG_UPDATED_AT]);
    return d;
}

// --- the record protocol ----------------------------------------------------------------

template <class R>
R &record(nb::handle self) {
    // inst_ptr checks nothing, so self must be an instance of the class bound to R and already
    // constructed.
    return *nb::inst_ptr<R>(self);
}

// Same type and every field equal, as for a dataclass.
template <class R>
nb::object record_eq(nb::handle self, nb::handle other) {
    // The types must match exactly: a subclass instance with the same fields is not equal by this
    // function. NotImplemented lets Python try the other operand and then fall back to identity,
    // so comparing with a string gives False.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return nb::borrow(Py_NotImplemented);
    // Working on copies keeps the fields alive and fixed while their own __eq__ methods run, which
    // may reassign them on the record.
    auto a = record<R>(self).f, b = record<R>(other).f;
    for (size_t i = 0; i < a.size(); ++i) {
        // Answers 1, 0 or -1 for an error. Identical objects count as equal without their __eq__
        // being asked, so two records sharing one NaN object compare equal there.
        int r = PyObject_RichCompareBool(a[i].ptr(), b[i].ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        if (!r) return nb::bool_(false);
    }
    return nb::bool_(true);
}

template <class R, size_t N>
nb::str record_repr(nb::handle self, const std::array<const char *, N> &names) {
    // Python tracks the objects whose repr is under way. A record met again inside its own repr
    // prints as "..." instead of recursing without end.
    int busy = Py_ReprEnter(self.ptr());
    if (busy < 0) throw nb::python_error();
    if (busy > 0) return nb::str("...");
    // Declared after the busy test, so only the call that entered leaves again. The destructor
    // also runs when a field's repr throws.
    struct Leave {
        PyObject *o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{self.ptr()};
    auto f = record<R>(self).f;
    // Uses the actual type, so a subclass shows its own name. An example of the result is
    // ApplicationDeployment(application_id='a1', application_version='2', deployment_id=None,
    // status=None).
    std::string text = rt::str(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__qualname__")) + "(";
    for (size_t i = 0; i < N; ++i) text += std::string(i ? ", " : "") + names[i] + "=" + rt::repr(f[i]);
    return nb::str((text + ")").c_str());
}

// Binds what the records have in common and leaves __init__ and to_dict to the caller. Several
// lambdas capture names by reference, so the table must live as long as the class. The constexpr
// tables above do, and a local array would not.
template <class R, size_t N>
nb::class_<R> bind_record(nb::module_ &m, const char *name, const std::array<const char *, N> &names) {
    nb::class_<R> cls(m, name, nb::type_slots(rt::gc_slots<R>));
    rt::release_nested_in_steps<R>(cls);  // records nest in records, to any depth
    for (size_t i = 0; i < N; ++i) {
        // Setters take any object, None included, with no type check. The index is captured by
        // value, as the loop variable is gone by the time a property is used.
        cls.def_prop_rw(
            names[i], [i](R &r) { return r.f[i]; }, [i](R &r, nb::object v) { r.f[i] = std::move(v); },
            nb::arg("value").none());
    }
    cls.def("__eq__", [](nb::handle self, nb::handle other) { return record_eq<R>(self, other); },
            nb::arg("other").none());
    cls.def("__repr__", [&names](nb::handle self) { return record_repr<R, N>(self, names); });
    cls.attr("__hash__") = nb::none();  // mutable and compared by value
    // Copy, deep copy and pickle see the fields by name, as for a dataclass.
    cls.def("__getstate__", [&names](R &r) {
        PyObject *keys[N], *values[N];
        // The values are borrowed from the record, which holds them while the state is being put
        // together.
        for (size_t i = 0; i < N; ++i) keys[i] = rt::literal_str(names[i]).ptr(), values[i] = r.f[i].ptr();
        return rt::record_state(keys, values, N);
    });
    // self is raw storage here, just as in __init__, so the record has to be constructed in it
    // rather than assigned to.
    cls.def(
        "__setstate__",
        [&names](R *self, nb::handle state) {
            PyObject *keys[N], *values[N];
            for (size_t i = 0; i < N; ++i) keys[i] = rt::literal_str(names[i]).ptr();
            rt::read_record_state(state, keys, values, N);
            R fresh;
            // A field the state does not supply becomes None. The record is filled aside first, so
            // a state that cannot be read leaves nothing half-built in self.
            for (size_t i = 0; i < N; ++i) fresh.f[i] = values[i] ? nb::borrow(values[i]) : nb::none();
            new (self) R{std::move(fresh)};
        },
        nb::arg("state").none());
    return cls;
}

template <class Fn>
void def_from_dict(nb::handle cls, Fn fn, const char *doc) {
    // The function takes the class as an ordinary first argument. Wrapping it in a classmethod
    // below makes Python fill that in, for calls on the class as well as on an instance.
    nb::object f = nb::cpp_function([fn](nb::handle type, nb::handle data) { return fn(type, data); },
                                    nb::arg("cls"), nb::arg("data").none(), nb::name("from_dict"), doc);
    nb::object method = nb::steal(PyClassMethod_New(f.ptr()));
    if (!method.is_valid()) throw nb::python_error();
    cls.attr("from_dict") = method;
}

nb::handle cfg_type;

}  // namespace

// Needs bind_records to have run, as cfg_type is null until then. It raises on data it cannot
// read: load_from_id wraps that error, and add_listed turns it into a warning.
nb::object config_from_dict(nb::handle data) { return cfg_from_dict(cfg_type, data); }

void bind_records(nb::module_ &m) {
    auto app = bind_record<AppRecord>(m, "ApplicationDeployment", kAppFields);
    app.def(
           "__init__",
           [](AppRecord *self, nb::object application_id, nb::object application_version, nb::object deployment_id,
              nb::object status) {
               // Fields are filled by position in AppField order. Because they share one C++ type,
               // swapping two of them would still compile and store the values under the wrong
               // names.
               new (self) AppRecord{{application_id, application_version, deployment_id, status}};
           },
           "application_id"_a.none(), "application_version"_a.none(), "deployment_id"_a.none() = nb::none(),
           "status"_a.none() = nb::none())
        .def("to_dict", &app_to_dict, "The backend form of the application.");
    def_from_dict(app, &app_from_dict, "An application read from its backend form.");
    app_type = app;

    auto agg = bind_record<AggRecord>(m, "Aggregator", kAggFields);
    agg.def(
           "__init__",
           [](AggRecord *self, nb::object action_id, nb::object id, nb::object status, nb::object is_running,
              nb::object created_at, nb::object updated_at) {
               new (self) AggRecord{{action_id, id, status, is_running, created_at, updated_at}};
           },
           "action_id"_a.none(), "id"_a.none() = nb::none(), "status"_a.none() = nb::none(),
           "is_running"_a.none() = nb::none(), "created_at"_a.none() = nb::none(),
           "updated_at"_a.none() = nb::none())
        .def("to_dict", &agg_to_dict, "The backend form of the aggregator.");
    def_from_dict(agg, &agg_from_dict, "An aggregator read from its backend form.");
    agg_type = agg;

    auto cfg = bind_record<CfgRecord>(m, "InferencePipelineConfig", kCfgFields);
    cfg.def(
           "__init__",
           [](CfgRecord *self, nb::object name, nb::object description, nb::object applications,
              nb::object aggregators, nb::object id, nb::object project_id, nb::object user_id, nb::object status,
              nb::object created_at, nb::object updated_at) {
               // None becomes a new list for each record, so no two records share a default. A
               // list that is passed in is kept, not copied, and later changes to it show in the
               // record.
               if (applications.is_none()) applications = nb::list();
               if (aggregators.is_none()) aggregators = nb::list();
               new (self) CfgRecord{{name, description, applications, aggregators, id, project_id, user_id, status,
                                     created_at, updated_at}};
           },
           "name"_a.none(), "description"_a.none(), "applications"_a.none(), "aggregators"_a.none() = nb::none(),
           "id"_a.none() = nb::none(), "project_id"_a.none() = nb::none(), "user_id"_a.none() = nb::none(),
           "status"_a.none() = nb::none(), "created_at"_a.none() = nb::none(), "updated_at"_a.none() = nb::none())
        .def("to_dict", &cfg_to_dict,
             "The backend form of the pipeline; ValueError on a blank name or no applications.");
    def_from_dict(cfg, &cfg_from_dict, "A pipeline configuration read from its backend form.");
    // Set last, once from_dict and to_dict are in place. From here on config_from_dict can build
    // configurations.
    cfg_type = cfg;
}

}  // namespace taloma::serving_pipeline
