// The user's result topic: a confluent-kafka producer built from the Kafka output
// settings, one one-line JSON message per result, flushed with a bound when replaced or
// when consumption stops.
#include <cstdio>

#include "sink.hpp"

namespace taloma::sink {

namespace {

using namespace nb::literals;

constexpr double kFlushSeconds = 5.0;
constexpr const char *kBufferBytes = "buffer.memory";
constexpr const char *kBufferKbytes = "queue.buffering.max.kbytes";

// PyDict_SetItem takes its own references, so callers may pass temporaries. An existing key is
// overwritten, which is how a producer_config entry replaces a default set before it.
void put(nb::dict &props, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(props.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// The type check comes first because the ASCII comparison needs a str, while a caller's mapping
// may hold keys of other types.
bool is_name(nb::handle key, const char *name) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
}

// The client takes its buffer size in KiB under its own name; a size in bytes under the
// other clients' name is converted, and the client's own name wins.
nb::dict producer_properties(nb::handle kafka_config) {
    nb::dict props;
    put(props, rt::literal_str("bootstrap.servers"), kafka_config.attr("bootstrap_servers"));
    put(props, rt::literal_str("acks"), rt::literal_str("all"));
    put(props, rt::literal_str("retries"), nb::int_(3));
    put(props, rt::literal_str("batch.size"), nb::int_(16384));
    put(props, rt::literal_str("linger.ms"), nb::int_(1));
    // The setting counts KiB, so 33554432 bytes becomes 32768, or 32 MiB.
    put(props, rt::literal_str(kBufferKbytes), nb::int_(33554432 / 1024));
    nb::object extra = kafka_config.attr("producer_config");
    // None or an empty mapping leaves the defaults as they stand.
    if (!rt::truthy(extra)) return props;
    nb::object bytes;
    bool own_kbytes = false;
    nb::object items = nb::steal(PyMapping_Items(extra.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle pair : items) {
        nb::object key = pair[0], value = pair[1];
        // Held back rather than put at once: whether the client's own name also occurs is known
        // only after the last entry, whatever their order.
        if (is_name(key, kBufferBytes)) {
            bytes = value;
            continue;
        }
        own_kbytes = own_kbytes || is_name(key, kBufferKbytes);
        put(props, key, value);
    }
    // For example, a buffer.memory of 67108864 alone gives 65536 and replaces the default 32768.
    // If queue.buffering.max.kbytes was also given, that value is already in props and the byte
    // count is dropped.
    if (bytes.is_valid() && !own_kbytes) {
        PyObject *kbytes = PyNumber_FloorDivide(bytes.ptr(), nb::int_(1024).ptr());
        if (!kbytes) throw nb::python_error();
        put(props, rt::literal_str(kBufferKbytes), nb::steal(kbytes));
    }
    return props;
}

// datetime.now().isoformat()
nb::object iso_local_now() {
    // One reading of the clock supplies every field, so the text can't mix two moments.
    LocalNow t = local_now();
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    // As isoformat does, the fraction is left out when it is zero and otherwise padded to six
    // digits: 4200 microseconds give ".004200".
    if (t.usec) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06d", t.usec);
    return nb::str(buf, static_cast<size_t>(n));
}

// The message key: the record's entry named by key_field (else "key"), as text; None
// when that entry is missing or false.
nb::object message_key(nb::handle result, nb::handle kafka_config) {
    nb::object field = kafka_config.attr("key_field");
    if (!rt::truthy(field)) field = nb::borrow(rt::literal_str("key"));
    // The reference is borrowed from the record. Null means either a missing key or an error, such
    // as an unhashable key_field, and only PyErr_Occurred tells them apart.
    PyObject *v = PyDict_GetItemWithError(result.ptr(), field.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    // An entry of 0 or "" therefore sends the message without a key, while 42 is sent under "42".
    if (!rt::truthy(v)) return nb::none();
    if (PyUnicode_Check(v)) return nb::borrow(v);
    PyObject *text = PyObject_Str(v);
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

nb::dict topic_message(nb::handle service_id, nb::handle result) {
    nb::dict m;
    m["timestamp"] = iso_local_now();
    m["service_id"] = service_id;
    m["result"] = result;
    return m;
}

// The message as JSON; a record the writer refuses goes out as text with the error.
std::string encode_message(nb::handle service_id, nb::handle result) {
    std::string out;
    try {
        json_append(out, topic_message(service_id, result), Layout::one_line);
        return out;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        nb::object error = nb::borrow(e.value());
        rt::root_logger().lazy(rt::ERROR, [&] { return joined("JSON serialization error for Kafka: ", error); });
        // Every value here is already text under a fixed key, so neither an unsupported key nor a
        // self-containing value can stop the second write.
        nb::dict fallback;
        fallback["timestamp"] = iso_local_now();
        fallback["service_id"] = nb::str(service_id);
        fallback["result"] = nb::str(result);
        fallback["json_error"] = text_of(error);
        // The failed write may have left part of a message in the buffer, and json_append adds to
        // what is there.
        out.clear();
        json_append(out, fallback, Layout::one_line);
        return out;
    }
}

}  // namespace

void flush_producer(nb::handle producer) {
    const rt::Logger &log = rt::root_logger();
    nb::object left;
    // flush returns how many messages are still waiting when it ends or its time runs out.
    nb::object error = attempt([&] { left = producer.attr("flush")(kFlushSeconds); });
    if (error.is_valid()) {
        log.lazy(rt::WARNING, [&] { return joined("Kafka producer flush failed: ", error); });
        return;
    }
    // A result that is not an int counts as nothing queued. The comparison itself gives 1, 0 or
    // -1, the last with a Python error set.
    int queued = PyLong_Check(left.ptr()) ? PyObject_RichCompareBool(left.ptr(), nb::int_(0).ptr(), Py_GT) : 0;
    if (queued < 0) throw nb::python_error();
    if (queued)
        log.lazy(rt::WARNING, [&] {
            return "Kafka producer flush timed out: " + rt::str(left) + " messages still queued";
        });
}

void setup_kafka_producer(Handler &h) {
    try {
        nb::object kafka_config = h.output_config.attr("kafka_config");
        nb::dict props = producer_properties(kafka_config);
        // The properties are built first, so a bad configuration fails before the old producer is
        // touched. Its queued messages then get a bounded time to leave before the handler drops
        // its reference. If creating the new producer fails, the old one stays in place.
        if (!h.kafka_producer.is_none()) flush_producer(h.kafka_producer);
        h.kafka_producer = module_attr("Producer")(props);
        rt::root_logger().lazy(rt::INFO, [] { return std::string("Kafka producer initialized successfully"); });
    } catch (...) {
        nb::object e = rt::current_exception_object();
        if (!rt::is_ordinary(e)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] { return joined("Failed to setup Kafka producer: ", e); });
        throw;
    }
}

void send_result_to_kafka(Handler &h, nb::handle result) {
    rt::require_map(result, "result");
    if (h.kafka_producer.is_none() || attr_or_none(h.output_config, "kafka_config").is_none()) return;
    // Reading the settings and encoding the record can run Python code that replaces the handler's
    // producer. This reference keeps the object alive and makes produce and poll act on the same
    // one.
    nb::object producer = h.kafka_producer;
    try {
        nb::object kafka_config = h.output_config.attr("kafka_config");
        nb::object key = message_key(result, kafka_config);
        std::string text = encode_message(h.service_id, result);
        nb::bytes value(text.data(), text.size());
        // produce only queues the message, and sending happens in the background. A full local
        // queue raises here and takes the failure path below.
        producer.attr("produce")("topic"_a = kafka_config.attr("topic"), "key"_a = key, "value"_a = value);
        // A zero timeout serves delivery reports that are ready without waiting for more.
        producer.attr("poll")(0);
    } catch (...) {
        nb::object e = rt::current_exception_object();
        if (!rt::is_ordinary(e)) throw;
        const rt::Logger &log = rt::root_logger();
        log.lazy(rt::ERROR, [&] { return joined("Failed to send result to Kafka: ", e); });
        log.log_exc(rt::ERROR, "Kafka send error details:", e);
        // The original exception goes on to the caller after logging, so a failed send is never
        // taken for a delivered one.
        throw;
    }
}

}  // namespace taloma::sink
