// Gateways between runs (add, remove) and the status and statistics reports.
#include "autofeed.hpp"

namespace taloma::autofeed {

namespace {

using namespace nb::literals;

nb::handle key(const char *k) { return rt::literal_str(k); }

// PySequence_Contains gives -1 when a comparison raises; that becomes an exception, so it cannot
// pass for "not in the list".
bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// d.get(k): a missing key reads as null.
nb::object lookup(nb::handle map, nb::handle k) {
    // Null means either a missing key or a failed lookup, and only the pending error tells them
    // apart. A stored None comes back as a valid object, so status() tests for both. The dict's
    // reference is borrowed, hence the own reference taken on return.
    PyObject *v = PyDict_GetItemWithError(map.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::object();
}

// A copy of a map (anything else as it is).
nb::object copy_map(nb::handle v) {
    // One level deep: the values inside are still shared with the original.
    if (!PyDict_Check(v.ptr())) return nb::borrow(v);
    PyObject *c = PyDict_Copy(v.ptr());
    if (!c) throw nb::python_error();
    return nb::steal(c);
}

// Must run under the statistics lock. It stores the list itself, so the count has to be written
// again after each change: appending to two ids makes total_gateways 3.
void show_ids(nb::handle self, nb::handle ids) {
    nb::object stats = self.attr("stats");
    stats[key("feed_gateway_ids")] = ids;
    stats[key("total_gateways")] = nb::len(ids);
}

// Add and remove refuse alike: while running, or when the id is already listed (add) or
// not listed (remove). Otherwise the list, which the statistics show, changes under the
// statistics lock.
bool change_ids(nb::handle self, nb::handle gid, bool adding) {
    rt::require_text(gid, "gateway_id");
    const rt::Logger &log = rt::root_logger();
    if (rt::truthy(self.attr("is_running"))) {
        log.warning(adding ? "Cannot add gateway while auto streaming is running"
                           : "Cannot remove gateway while auto streaming is running");
        return false;
    }
    nb::object ids = self.attr("streaming_gateway_ids");
    // One comparison serves both directions: adding a listed id is true == true and removing an
    // unlisted one is false == false, and both are refused.
    if (contains(ids, gid) == adding) {
        log.lazy(rt::WARNING, [&] {
            return "Gateway " + text(gid) + (adding ? " is already in the list" : " is not in the list");
        });
        return false;
    }
    Held held(self.attr("_stats_lock"));
    // A Python list's remove takes out the first equal entry and leaves later duplicates, which is
    // why remove() looks at the list again.
    ids.attr(adding ? "append" : "remove")(gid);
    show_ids(self, ids);
    return true;
}

// Changes just the id list; the gateway's record, inputs and engine are made when the next start()
// runs the set-up.
bool add(nb::handle self, nb::handle gid) {
    if (!change_ids(self, gid, true)) return false;
    rt::root_logger().lazy(rt::INFO, [&] { return "Added streaming gateway " + text(gid) + " to auto streaming"; });
    return true;
}

bool remove(nb::handle self, nb::handle gid) {
    if (!change_ids(self, gid, false)) return false;
    // The None default lets an id that was never set up pass without a KeyError. With ids [a, a],
    // one removal leaves a listed, and the check below then keeps its engine and inputs.
    self.attr("gateway_configs").attr("pop")(gid, nb::none());
    // A gateway no longer listed must not stream at the next start.
    if (!contains(self.attr("streaming_gateway_ids"), gid)) {
        self.attr("streaming_gateways").attr("pop")(gid, nb::none());
        self.attr("gateway_input_configs").attr("pop")(gid, nb::none());
    }
    rt::root_logger().lazy(rt::INFO,
                           [&] { return "Removed streaming gateway " + text(gid) + " from auto streaming"; });
    return true;
}

nb::object status(nb::handle self, nb::handle gid) {
    rt::require_text(gid, "gateway_id");
    // Keeps start() and stop() from changing the maps halfway through the report. stop() holds
    // this lock while it joins its workers, up to 10 seconds each, so a caller can wait here that
    // long.
    Held state(self.attr("_state_lock"));
    nb::object engine = lookup(self.attr("streaming_gateways"), gid);
    // Engines exist from set-up until stop() clears them, so a listed gateway also reads as None
    // outside that time.
    if (!engine.is_valid()) return nb::none();
    nb::object thread = lookup(self.attr("streaming_threads"), gid);
    nb::object record = lookup(self.attr("gateway_configs"), gid);
    const bool has_record = record.is_valid() && !record.is_none();
    nb::object inputs = engine.attr("inputs_config");
    nb::dict out;
    out["gateway_id"] = gid;
    out["service_id"] = has_record ? record.attr("id_service") : nb::none();
    out["gateway_name"] = has_record ? record.attr("name") : nb::none();
    out["is_streaming"] = nb::bool_(rt::truthy(nb::getattr(engine, "is_streaming", nb::bool_(false))));
    out["thread_alive"] = nb::bool_(thread.is_valid() && !thread.is_none() && rt::truthy(thread.attr("is_alive")()));
    out["input_count"] = !inputs.is_none() && rt::truthy(inputs) ? nb::len(inputs) : 0;
    out["camera_groups"] = has_record ? record.attr("camera_group_ids") : nb::object(nb::list());
    nb::object stats = self.attr("stats");
    // Taken after the engine and thread have been asked, so their code does not run under the
    // statistics lock. The order, state lock before statistics lock, is that of start() and
    // stop(); reversing it could deadlock.
    Held held(self.attr("_stats_lock"));
    nb::object active = lookup(stats[key("active_streams")], gid);
    // Workers go on updating the shared entry, so the caller gets a copy, or an empty map when
    // there is none.
    out["active_stream_info"] = active.is_valid() ? copy_map(active) : nb::object(nb::dict());
    nb::object failed = lookup(stats[key("failed_streams")], gid);
    out["failed_stream_info"] = failed.is_valid() ? failed : nb::none();
    return out;
}

// The copy belongs to the caller: nested maps and the id list are copied too.
nb::dict statistics(nb::handle self) {
    Held state(self.attr("_state_lock"));
    nb::dict copy;
    {
        // Workers write statuses under this lock, so the nested copies are made before it is
        // released.
        Held held(self.attr("_stats_lock"));
        copy = nb::borrow<nb::dict>(utils_call("calculate_runtime_stats", self.attr("stats")));
        nb::object ids = nb::steal(PySequence_List(nb::object(copy[key("feed_gateway_ids")]).ptr()));
        if (!ids.is_valid()) throw nb::python_error();
        copy[key("feed_gateway_ids")] = ids;
        nb::dict streams;
        // Each value is a map of its own, so copying the outer map alone would leave the caller
        // holding live entries.
        for (auto [gid, entry] : nb::borrow<nb::dict>(copy[key("active_streams")]))
            streams[gid] = copy_map(entry);
        copy[key("active_streams")] = streams;
        copy[key("failed_streams")] = copy_map(copy[key("failed_streams")]);
    }
    copy["is_running"] = self.attr("is_running");
    // The state lock is still held, so start() and stop() cannot change these between the reads.
    copy["active_gateways"] = nb::len(nb::object(self.attr("streaming_gateways")));
    size_t alive = 0;
    // A worker that ended by itself stays in the map until stop(), so three threads with one
    // finished give running_threads 2.
    for (nb::handle thread : self.attr("streaming_threads").attr("values")())
        alive += rt::truthy(thread.attr("is_alive")()) ? 1 : 0;
    copy["running_threads"] = alive;
    return copy;
}

}  // namespace

void bind_runtime(nb::class_<AutoStreaming> &cls) {
    // none() lets None through nanobind's argument check, so that require_text judges it.
    cls.def("add_streaming_gateway", &add, "gateway_id"_a.none())
        .def("remove_streaming_gateway", &remove, "gateway_id"_a.none())
        .def("get_gateway_status", &status, "gateway_id"_a.none())
        .def("get_statistics", &statistics);
}

}  // namespace taloma::autofeed
