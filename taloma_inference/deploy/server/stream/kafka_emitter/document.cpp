// The application result document. Built once per message: the carried values (camera
// information, input payload, model result, summary) are converted into new JSON-safe
// containers in one pass that also drops "latency_stats" entries; the same result as
// converting the whole document and then removing the entries.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "emitter.hpp"

namespace taloma::emitter {

namespace {

// Turns one result message into the nested dict that is sent out, and holds the copying helpers
// this rests on. construct_output_stream reads the fields from the message and the worker, passes
// the carried values through convert, and assembles the sections from the inside out with entries
// and one. convert is a recursive walk that rebuilds containers and turns unknown objects into
// text, while remove_latency_stats is a separate walk that filters and converts nothing. A failing
// Python call surfaces as a C++ exception, so a caller gets a finished document or none.
constexpr const char *kConverting = " while converting a value";

PyObject *latency_key() { return rt::literal_str("latency_stats").ptr(); }

// The reference is released on purpose: a static handle never drops it, so no reference count is
// touched when statics are destroyed, possibly after the interpreter has gone.
nb::handle datetime_type() {
    static nb::handle type = nb::object(rt::cached_import("datetime").attr("datetime")).release();
    return type;
}

nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Calls fn(key, value) for each entry of a map in its own order.
template <class Fn>
void for_each_entry(nb::handle map, Fn &&fn) {
    // Only an exact dict is walked directly. A subclass may override items(), so it takes the
    // slower path below and its own view of the entries is used.
    if (PyDict_CheckExact(map.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(map.ptr(), &pos, &k, &v)) fn(nb::borrow(k), nb::borrow(v));
        return;
    }
    for (nb::handle item : map.attr("items")()) {
        nb::object k = nb::steal(PySequence_GetItem(item.ptr(), 0));
        // If the first lookup failed, the second is skipped so that no call runs with a Python
        // error set; v is then null as well, and one check covers both.
        nb::object v = k ? nb::steal(PySequence_GetItem(item.ptr(), 1)) : nb::object();
        if (!v) throw nb::python_error();
        fn(k, v);
    }
}

// Calls fn(element) for each element of a list, tuple or set in iteration order.
template <class Fn>
void for_each_element(nb::handle seq, Fn &&fn) {
    PyObject *s = seq.ptr();
    if (PyList_CheckExact(s)) {
        // The size is read again on each turn because fn can run Python code that changes the
        // list. Borrowing gives the element its own reference, so it outlives its removal from the
        // list during the call.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) fn(nb::borrow(PyList_GET_ITEM(s, i)));
    } else if (PyTuple_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s); ++i) fn(nb::borrow(PyTuple_GET_ITEM(s, i)));
    } else {
        for (nb::handle e : seq) fn(nb::borrow(e));
    }
}

// make_json_safe; with `drop_latency`, every map also loses its "latency_stats" entry.
nb::object convert(nb::handle value, bool drop_latency) {
    PyObject *v = value.ptr();
    // Scalars come back as the same object, bool included since it is a subclass of int. They
    // return before the recursion guard, which only containers and other objects need.
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None) return nb::borrow(v);
    rt::RecursionGuard guard(kConverting);
    if (PyDict_Check(v)) {
        nb::object out = checked(PyDict_New());
        for_each_entry(value, [&](nb::handle k, nb::handle item) {
            // Non-text keys become their str(), so distinct keys can meet: {1: "a", "1": "b"}
            // gives {"1": "b"}.
            nb::object key = PyUnicode_Check(k.ptr()) ? nb::borrow(k) : checked(PyObject_Str(k.ptr()));
            nb::object converted = convert(item, drop_latency);
            // A key whose text repeats keeps its first place and takes the last value.
            if (PyDict_SetItem(out.ptr(), key.ptr(), converted.ptr()) < 0) throw nb::python_error();
        });
        // Removal comes after the loop and looks at converted keys, so a key whose str() is
        // "latency_stats" goes too. The dropped value has been converted by then, and an error in
        // it still fails the whole call. A missing entry raises KeyError, the normal case, which
        // is cleared.
        if (drop_latency && PyDict_DelItem(out.ptr(), latency_key()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
        return out;
    }
    if (PyList_Check(v) || PyTuple_Check(v) || PySet_Check(v)) {  // a frozenset is not of this family
        nb::object out = checked(PyList_New(0));
        for_each_element(value, [&](nb::handle e) {
            nb::object converted = convert(e, drop_latency);
            if (PyList_Append(out.ptr(), converted.ptr()) < 0) throw nb::python_error();
        });
        return out;
    }
    // A datetime must be caught before the str() fallback, which would put a space where
    // isoformat() puts a "T": 2024-01-02T03:04:00 against 2024-01-02 03:04:00.
    int is_datetime = PyObject_IsInstance(v, datetime_type().ptr());
    if (is_datetime < 0) throw nb::python_error();
    if (is_datetime) return value.attr("isoformat")();
    return checked(PyObject_Str(v));
}

// Rebuilds dicts and lists only; other values, tuples included, are handed back as the same object
// without a look inside. Keys keep their type, unlike in convert.
nb::object remove_latency_stats(nb::handle data) {
    PyObject *v = data.ptr();
    if (PyDict_Check(v)) {
        rt::RecursionGuard guard(kConverting);
        nb::object out = checked(PyDict_New());
        for_each_entry(data, [&](nb::handle k, nb::handle item) {
            int same = PyObject_RichCompareBool(k.ptr(), latency_key(), Py_EQ);
            if (same < 0) throw nb::python_error();
            // The entry is skipped before its value is visited, so nothing inside it can raise.
            if (same) return;
            nb::object treated = remove_latency_stats(item);
            if (PyDict_SetItem(out.ptr(), k.ptr(), treated.ptr()) < 0) throw nb::python_error();
        });
        return out;
    }
    if (PyList_Check(v)) {
        rt::RecursionGuard guard(kConverting);
        nb::object out = checked(PyList_New(0));
        for_each_element(data, [&](nb::handle e) {
            nb::object treated = remove_latency_stats(e);
            if (PyList_Append(out.ptr(), treated.ptr()) < 0) throw nb::python_error();
        });
        return out;
    }
    return nb::borrow(data);
}

// One instant in UTC: the calendar fields to the second, and the microseconds that struct tm has
// no room for.
struct UtcNow {
    std::tm tm;
    int usec;
};

UtcNow utc_now() {
    using namespace std::chrono;
    // Both parts come from a single clock reading, so they cannot straddle a second. For example,
    // 1700000000123456 splits into 1700000000 seconds and 123456 microseconds.
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    UtcNow now{};
    now.usec = static_cast<int>(us % 1000000);
    gmtime_r(&secs, &now.tm);
    return now;
}

nb::str stream_time(const UtcNow &t) {
    char buf[48];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The fraction is printed
    // even when zero, as in 2024-01-02-03:04:05.000000 UTC.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d:%02d:%02d.%06d UTC", t.tm.tm_year + 1900,
                          t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.usec);
    return nb::str(buf, (size_t) n);
}

// As datetime.isoformat() writes a UTC date-time.
nb::str iso_time(const UtcNow &t) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm.tm_year + 1900, t.tm.tm_mon + 1,
                          t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
    // isoformat() leaves out a zero fraction: 0 gives 03:04:05+00:00 and 7 gives
    // 03:04:05.000007+00:00. Each later write starts at n, over the previous terminator.
    if (t.usec) n += std::snprintf(buf + n, sizeof buf - (size_t) n, ".%06d", t.usec);
    n += std::snprintf(buf + n, sizeof buf - (size_t) n, "+00:00");
    return nb::str(buf, (size_t) n);
}

// message[key] of a plain dict, or `fallback` when absent.
nb::object get(nb::handle message, const char *key, nb::handle fallback) {
    // A null result means either an absent key or a failed lookup, and only the error indicator
    // tells them apart. A key that is present with None yields None, not the fallback.
    PyObject *v = PyDict_GetItemWithError(message.ptr(), rt::literal_str(key).ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v ? v : fallback.ptr());
}

// Spaces and hyphens both become underscores: "Fire-Smoke Alert" gives "Fire_Smoke_Alert". A value
// that is not a str is asked through its own replace method.
nb::object key_name(nb::handle app_name) {
    if (!PyUnicode_Check(app_name.ptr()))
        return app_name.attr("replace")(" ", "_").attr("replace")("-", "_");
    nb::object once = checked(PyUnicode_Replace(app_name.ptr(), rt::literal_str(" ").ptr(), rt::literal_str("_").ptr(), -1));
    return checked(PyUnicode_Replace(once.ptr(), rt::literal_str("-").ptr(), rt::literal_str("_").ptr(), -1));
}

// A dict built from literal keys and values, in order.
nb::dict entries(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    // The handles in items own nothing. Temporaries written in the braces of a call live until
    // that full expression ends, and by then the dict holds its own references.
    nb::dict d;
    for (const auto &[k, v] : items)
        if (PyDict_SetItem(d.ptr(), rt::literal_str(k).ptr(), v.ptr()) < 0) throw nb::python_error();
    return d;
}

nb::list one(nb::handle item) {
    nb::list l;
    l.append(item);
    return l;
}

}  // namespace

nb::object make_json_safe(nb::handle value) { return convert(value, false); }

nb::object clean_stream_result(nb::handle stream_result) {
    rt::require_map(stream_result, "stream_result");
    return remove_latency_stats(stream_result);
}

nb::str high_precision_timestamp() { return stream_time(utc_now()); }

nb::object construct_output_stream(const ProducerWorker &w, nb::handle message) {
    rt::require_map(message, "message");
    // One empty dict can stand in for several absent fields because convert later makes a separate
    // copy for each place of use.
    nb::dict empty;
    nb::object model_result = get(message, "model_result", empty);
    nb::object insight = get(message, "insight_rules_result", empty);
    nb::object camera_info = get(message, "camera_info", empty);
    nb::object input_stream = get(message, "input_stream", empty);

    nb::object summary = nb::dict();
    // An insight result that is empty or not a dict leaves the summary empty. The exact-dict test
    // is needed because get reads the dict storage directly, past a subclass's own get.
    if (rt::truthy(insight) && PyDict_Check(insight.ptr()))
        summary = PyDict_CheckExact(insight.ptr()) ? get(insight, "agg_summary", nb::dict())
                                                   : insight.attr("get")("agg_summary", nb::dict());

    nb::object broker = w.kafka_deployment.attr("bootstrap_server");
    nb::object topic = w.kafka_deployment.attr("producing_topic");
    nb::str stream_time_text = stream_time(utc_now());
    nb::object name = w.app_name;
    nb::object key = key_name(name);
    // A present but false summary, such as None or an empty list, is also replaced, so agg_summary
    // falls back to {}.
    if (!rt::truthy(summary)) summary = nb::dict();
    nb::none none;
    nb::object consumer_id = get(message, "consumer_worker_id", none);
    nb::object runner_id = get(message, "frame_runner_id", none);
    nb::object original = get(message, "original_timestamp", none);
    nb::object inferred = get(message, "inference_timestamp", none);
    nb::str produced = iso_time(utc_now());

    // Converting here gives the document its own dicts and lists, so later changes to those of the
    // message do not reach it. Literals and the two formatted times are already text and skip this
    // step.
    auto safe = [](nb::handle v) { return convert(v, true); };
    nb::dict output_stream = entries({{"broker", safe(broker)}, {"topic", safe(topic)}, {"stream_time", stream_time_text}});
    nb::dict output_entry = entries({{"output_name", rt::literal_str("detection_0")},
                                     {"output_unit", rt::literal_str("detection")},
                                     {"output_stream", output_stream}});
    nb::dict model_output = entries({{"output_name", rt::literal_str("detection_0")}, {"detections", safe(model_result)}});
    nb::dict model_stream = entries({{"deployment_id", safe(w.deployment_id)},
                                     {"deployment_instance", safe(w.deployment_instance_id)},
                                     {"model_outputs", one(model_output)}});
    nb::object zero = nb::int_(0);
    nb::dict model_entry = entries({{"model_name", rt::literal_str("detection_0")}, {"mp_order", zero},
                                    {"model_stream", model_stream}});
    nb::dict metadata = entries({{"consumer_worker_id", safe(consumer_id)},
                                 {"frame_runner_id", safe(runner_id)},
                                 {"producer_worker_id", safe(w.worker_id)},
                                 {"original_timestamp", safe(original)},
                                 {"inference_timestamp", safe(inferred)},
                                 {"produce_timestamp", produced}});
    // Insertion order here is the order of the document's keys. An absent input_stream still gives
    // a one-element list, [{}], while absent ids and timestamps appear as None.
    return entries({{"application_name", safe(name)},
                    {"application_key_name", safe(key)},
                    {"application_version", safe(w.app_version)},
                    {"ip_key_name", rt::literal_str("TODO")},
                    {"camera_info", safe(camera_info)},
                    {"input_streams", one(safe(input_stream))},
                    {"output_streams", one(output_entry)},
                    {"model_streams", one(model_entry)},
                    {"agg_summary", safe(summary)},
                    {"processing_metadata", metadata}});
}

}  // namespace taloma::emitter
