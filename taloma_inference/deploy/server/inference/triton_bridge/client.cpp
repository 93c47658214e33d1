// TritonInference: REST and gRPC clients of a Triton server, image preprocessing,
// blocking and event-loop inference.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bridge.hpp"

namespace taloma::triton {

namespace {

const rt::Logger &root() { return rt::root_logger(); }

// Reads the attribute from the instance on each call, so the choice follows its current value.
bool is_rest(nb::handle self) { return rt::str(self.attr("connection_protocol")) == "rest"; }

TritonInference &native(nb::handle self) { return *nb::inst_ptr<TritonInference>(self); }

// ---------------------------------------------------------------------------------------
// Errors

bool holds(const std::string &text, const std::string &secret) { return text.find(secret) != std::string::npos; }

// A field of an error, for its copy: texts redacted, anything else kept unless its repr
// shows the secret (then its redacted repr stands in).
nb::object clean_value(nb::handle v, const std::string &secret) {
    if (PyUnicode_Check(v.ptr())) return nb::str(rt::redacted(rt::str(v), {secret}).c_str());
    // Cleans nested items one by one. The copy is a plain tuple or list, even if the original was
    // a subclass.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {  // notes, say
        nb::list items;
        for (nb::handle item : v) items.append(clean_value(item, secret));
        return PyTuple_Check(v.ptr()) ? nb::object(nb::tuple(items)) : nb::object(items);
    }
    // Other types, dicts among them, are judged by their repr. A value that shows the secret is
    // replaced by text, so its type changes in the copy.
    std::string shown = rt::repr(v);
    return holds(shown, secret) ? nb::object(nb::str(rt::redacted(shown, {secret}).c_str())) : nb::borrow(v);
}

// A copy of `exc` of the same type whose arguments and fields, cause and context hold
// no `secret`: the HTTP library's error may quote the url, as may a server's reply in
// it. The copy has no traceback (its frames hold the url too). An error that cannot be
// copied so stands in as Exception("<its type>: <its redacted text>").
nb::object redacted_error(nb::handle exc, const std::string &secret, int depth = 0) {
    // The depth limit ends the recursion even if causes and contexts form a loop. The first error
    // has depth 0, so at most 33 errors along one chain are copied.
    if (!exc.is_valid() || exc.is_none() || depth > 32) return nb::none();
    nb::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    nb::object args = clean_value(exc.attr("args"), secret);
    nb::object copy;
    try {
        copy = nb::steal(PyObject_Call(type.ptr(), args.ptr(), nullptr));
        if (!copy.is_valid()) {
            // A type whose constructor wants other arguments than it keeps in `args`
            // (it keeps the rest in fields): made without it.
            nb::python_error refused;
            if (!rt::is_ordinary(refused)) throw refused;
            // Skips __init__ but still hands over the cleaned arguments, which
            // BaseException.__new__ stores as `args`.
            copy = type.attr("__new__")(type, *args);
        }
        nb::object fields = attr_or_none(exc, "__dict__");
        if (!fields.is_none())
            for (auto [k, v] : nb::borrow<nb::dict>(fields)) nb::setattr(copy, k, clean_value(v, secret));
        // Checks the finished copy as well, because its constructor or __str__ may bring the
        // secret back from somewhere other than the cleaned fields. A copy that fails is dropped
        // and the plain Exception below takes its place.
        if (!PyExceptionInstance_Check(copy.ptr()) || holds(rt::str(copy), secret) || holds(rt::repr(copy), secret))
            copy = nb::object();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        copy = nb::object();
    }
    if (!copy.is_valid()) {
        std::string name = rt::str(type.attr("__qualname__"));
        copy = nb::handle(PyExc_Exception)(name + ": " + rt::redacted(rt::str(exc), {secret}));
    }
    // Null, not None, for a link that is not there (GetCause and GetContext give new
    // references or null).
    auto link = [&](PyObject *original) -> PyObject * {
        // PyException_GetCause and PyException_GetContext return new references, so steal is right
        // here. The setters below take ownership in turn, hence release().
        nb::object cleaned = redacted_error(nb::steal(original), secret, depth + 1);
        return cleaned.is_none() ? nullptr : cleaned.release().ptr();
    };
    PyException_SetCause(copy.ptr(), link(PyException_GetCause(exc.ptr())));
    PyException_SetContext(copy.ptr(), link(PyException_GetContext(exc.ptr())));
    // Must follow the calls above, because PyException_SetCause sets this flag to true by itself.
    copy.attr("__suppress_context__") = exc.attr("__suppress_context__");
    return copy;
}

// ---------------------------------------------------------------------------------------
// Set-up

nb::list input_shape(const nb::object &name, const nb::list &dims) {
    // Fills in missing leading dims from the defaults: [3, 640, 640] has n = 3, so one default is
    // put in front and gives [1, 3, 640, 640]. An empty list gives all four defaults.
    size_t n = nb::len(dims);
    // Has to come before the padding loop: n is unsigned, so 4 - n would wrap to a huge count for
    // five dims.
    if (n > 4)
        rt::raise_text(PyExc_ValueError, "Model input " + rt::repr(name) + " has " + std::to_string(n) + " dims " +
                                             rt::repr(dims) + "; images fill at most four (batch, channels, height, width)");
    // Catches values below 1, such as the -1 that marks a variable size, which preprocess could
    // not use as a height or width.
    for (nb::handle d : dims)
        if (PyObject_RichCompareBool(d.ptr(), nb::int_(1).ptr(), Py_LT) == 1)
            rt::raise_text(PyExc_ValueError, "Model input " + rt::repr(name) + " has a variable dim in " +
                                                 rt::repr(dims) + "; images need a fixed height and width");
    const long defaults[4] = {1, 3, 244, 244};
    nb::list shape;
    for (size_t i = 0; i < 4 - n; ++i) shape.append(defaults[i]);
    for (nb::handle d : dims) shape.append(d);
    return shape;
}

// Builds the map that each request reads: the client, an input descriptor and an output
// descriptor, taken from the model's first input and first output. The input descriptor is shared
// by all requests of this instance, so it is loaded again before each one.
nb::object client_info(nb::handle self, nb::object client, nb::handle config, bool rest) {
    nb::object first_in, in_name, type_name, out_name;
    nb::list dims;
    nb::object to_int = rt::cached_import("builtins").attr("int");
    // The REST configuration is read by keys, the gRPC one by attributes. Dims pass through int()
    // in both, and a REST input without "dims" counts as an empty list.
    if (rest) {
        first_in = config["input"][0];
        in_name = first_in["name"];
        for (nb::handle d : first_in.attr("get")("dims", nb::list())) dims.append(to_int(d));
        type_name = first_in["data_type"];
        out_name = config["output"][0]["name"];
    } else {
        nb::object cfg = config.attr("config");
        first_in = cfg.attr("input")[0];
        in_name = first_in.attr("name");
        for (nb::handle d : first_in.attr("dims")) dims.append(to_int(d));
        // gRPC reports the data type as a number, which this map turns into the "TYPE_..." text
        // that REST gives directly. A number without an entry raises KeyError.
        type_name = self.attr("data_type_mapping")[first_in.attr("data_type")];
        out_name = cfg.attr("output")[0].attr("name");
    }
    nb::list shape = input_shape(in_name, dims);
    // Keeps what follows the last underscore, so "TYPE_FP32" becomes "FP32", the form used as key
    // in numpy_data_type_mapping.
    nb::object type_text = nb::str(type_name).attr("rsplit")("_", 1)[-1];
    nb::object flavour = self.attr("tritonclientclass");
    nb::dict info;
    info["client"] = client;
    info["input"] = flavour.attr("InferInput")(in_name, shape, type_text);
    info["output"] = flavour.attr("InferRequestedOutput")(out_name);
    return info;
}

nb::object setup_rest_client(ClientSelf self) {
    TritonInference &c = *self.p;
    // A repeated set-up keeps the existing worker thread and makes the new client on it.
    if (!c.worker) c.worker = RestWorker::start();
    std::shared_ptr<RestWorker> worker = c.worker;
    nb::object me = nb::borrow(self.h);
    try {
        // Creating the client and reading the model's configuration both happen on the worker
        // thread, since the connections work only on the thread that made them. This call waits
        // for the result.
        return worker->call([me, worker]() {
            RestWorker::open_event_hub();
            nb::object client =
                me.attr("tritonclientclass").attr("InferenceServerClient")(nb::arg("url") = me.attr("url"));
            // Stored before the configuration is requested, so if that request fails the worker
            // still has the client to close when it stops.
            worker->client = client;
            nb::object config = client.attr("get_model_config")(nb::arg("model_name") = me.attr("model_id"),
                                                                  nb::arg("model_version") = "1");
            return client_info(me, client, config, true);
        });
    } catch (nb::python_error &e) {
        std::string secret = rt::url_secret(rt::str(me.attr("url")));
        // Without credentials in the url the original error passes on with its traceback. The test
        // is also needed because holds() finds an empty secret in every text, which would make
        // redacted_error discard each copy.
        if (secret.empty() || !rt::is_ordinary(e)) throw;
        nb::object copy = redacted_error(e.value(), secret);
        rt::raise_exception(copy);
    }
}

// Makes the client on the calling thread; the gRPC path uses no worker.
nb::object setup_grpc_client(ClientSelf self) {
    nb::handle h = self.h;
    nb::object client = h.attr("tritonclientclass").attr("InferenceServerClient")(nb::arg("url") = h.attr("url"));
    nb::object config =
        client.attr("get_model_config")(nb::arg("model_name") = h.attr("model_id"), nb::arg("model_version") = "1");
    return client_info(h, client, config, false);
}

void dependencies_check(nb::handle self) {
    try {
        // Depends on connection_protocol being set already, and stores the chosen module as
        // tritonclientclass, which both set-up methods use. A failed import is logged and then
        // raised unchanged.
        bool rest = is_rest(self);
        nb::list specs;
        specs.append(rest ? "tritonclient[http]" : "tritonclient[grpc]");
        rt::cached_import("taloma_common.utils").attr("dependencies_check")(specs);
        self.attr("tritonclientclass") = nb::module_::import_(rest ? "tritonclient.http" : "tritonclient.grpc");
    } catch (...) {
        nb::object exc = rt::current_exception_object();
        if (rt::is_ordinary(exc)) root().error("Failed to import tritonclient: " + rt::str(exc));
        throw;
    }
}

// `self.<name>()` as an operation that holds `self` weakly: the set-up map lives in the
// instance, and bound methods there would make every client own itself, so a dropped
// one (its thread, socket and event loop) would wait for a collection.
nb::object weak_method(nb::handle self, const char *name) {
    nb::object ref = nb::weakref(self);
    // `name` is captured as a bare pointer, so the text has to outlive the function; client_init
    // passes string literals.
    return nb::cpp_function(
        [ref, name]() -> nb::object {
            // Calling the weak reference gives a strong one, or None when the instance has gone.
            // It is held until the method returns, so the instance cannot vanish halfway.
            nb::object me = ref();
            if (me.is_none()) rt::raise_text(PyExc_ReferenceError, "The TritonInference instance is gone");
            return me.attr(name)();
        },
        nb::name(name));
}

void client_init(ClientSelf self, nb::object server_type, nb::object model_id, nb::object internal_port,
                 nb::object internal_host) {
    rt::require_text(server_type, "server_type");
    rt::require_text(model_id, "model_id");
    rt::require_int(internal_port, "internal_port");
    rt::require_text(internal_host, "internal_host");
    // nanobind hands __init__ raw storage, so the object is built in place. The argument checks
    // come earlier, which means a refused argument leaves nothing constructed.
    new (self.p) TritonInference();
    nb::handle h = self.h;
    // The set-up runs through the instance's own methods; a failed construction still
    // ends the REST thread when the instance goes.
    nb::inst_mark_ready(h);
    {
        h.attr("model_id") = model_id;
        nb::dict types;
        const char *names[] = {"INT8", "INT16", "INT32", "INT64", "FP16", "FP32", "FP64"};
        // Numbers the types from 6 on: i = 0 gives 6 for TYPE_INT8, and i = 5 gives 11 for
        // TYPE_FP32. client_info looks up the data type of a gRPC model configuration here.
        for (int i = 0; i < 7; ++i) types[nb::int_(6 + i)] = nb::str(("TYPE_" + std::string(names[i])).c_str());
        h.attr("data_type_mapping") = types;
        nb::handle np = rt::cached_import("numpy");
        const char *np_names[] = {"int8", "int16", "int32", "int64", "float16", "float32", "float64"};
        nb::dict np_types;
        // Keyed by the short names without "TYPE_", because preprocess looks up the text that
        // client_info cut out.
        for (int i = 0; i < 7; ++i) np_types[names[i]] = np.attr(np_names[i]);
        h.attr("numpy_data_type_mapping") = np_types;
        nb::dict funcs;
        funcs["grpc"] = weak_method(h, "_setup_grpc_client");
        funcs["rest"] = weak_method(h, "_setup_rest_client");
        h.attr("setup_client_funcs") = funcs;
        std::string url = rt::url_host(nb::cast<std::string>(internal_host)) + ":" + rt::str(internal_port);
        h.attr("url") = nb::str(url.c_str());
        // Any server_type that contains "grpc" in lower case selects gRPC; all other text selects
        // REST.
        bool grpc = nb::cast<std::string>(server_type).find("grpc") != std::string::npos;
        // A gRPC target cannot carry user information, and the channel's failure would
        // name it, password and all.
        if (grpc && !rt::url_secret(url).empty())
            rt::raise_text(PyExc_ValueError, "internal_host holds user information, which a gRPC connection cannot carry");
        h.attr("connection_protocol") = grpc ? "grpc" : "rest";
        h.attr("tritonclientclass") = nb::none();
        // Comes after the protocol is set and before the set-up function runs, because it reads
        // the first and provides the client module for the second. The set-up also needs url,
        // model_id and the type map from above.
        h.attr("_dependencies_check")();
        h.attr("client_info") = funcs[h.attr("connection_protocol")]();
        root().info("Initialized TritonClientUtils with " + rt::str(h.attr("connection_protocol")) + " protocol");
    }
}

// ---------------------------------------------------------------------------------------
// Preprocessing

// Half-precision bits of the whole numbers 0..255 (all exact).
uint16_t half_of(unsigned v) {
    // Zero has no leading one bit: __builtin_clz is undefined for it, and its half-precision
    // pattern is simply 0.
    if (v == 0) return 0;
    // Finds the highest set bit, which is the exponent. For v = 5, e is 2: the exponent field is
    // 17 << 10 = 0x4400, the fraction is (5 << 8) & 0x3ff = 0x100, and together they give 0x4500,
    // that is 4 * 1.25. With v at most 255, e is at most 7 and the shift stays positive.
    int e = 31 - __builtin_clz(v);
    return static_cast<uint16_t>(((e + 15) << 10) | ((v << (10 - e)) & 0x3ff));
}

// Holds the array's memory for as long as the object lives and releases it on leaving the scope,
// also when fill raises. It demands writable, contiguous memory because planes() writes with plain
// indices and no strides.
struct Buffer {
    Py_buffer view{};
    explicit Buffer(nb::handle arr) {
        if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view); }
};

// Interleaved rows of RGB into channel planes, converted to T.
template <class T, class Conv>
void planes(const unsigned char *rgb, size_t pixels, void *out, Conv conv) {
    T *dst = static_cast<T *>(out);
    // With 4 pixels, pixel 1 reads rgb[3], rgb[4] and rgb[5] and writes dst[1], dst[5] and dst[9].
    // `out` must have room for 3 * pixels elements of T.
    for (size_t p = 0; p < pixels; ++p) {
        dst[p] = conv(rgb[3 * p]);
        dst[pixels + p] = conv(rgb[3 * p + 1]);
        dst[2 * pixels + p] = conv(rgb[3 * p + 2]);
    }
}

// Picks the conversion from numpy's kind letter and item size, and returns false with nothing
// written for a combination it does not handle. Pixel values keep their 0 to 255 scale.
bool fill(const unsigned char *rgb, size_t pixels, nb::handle arr, char kind, long size) {
    Buffer buf(arr);
    void *out = buf.view.buf;
    auto same = [](unsigned char v) { return v; };
    if (kind == 'i' && size == 1) {
        // Scans the whole image before writing. A sample of 200 would otherwise become -56 in a
        // signed byte.
        for (size_t i = 0; i < 3 * pixels; ++i)
            if (rgb[i] > 127)
                rt::raise_text(PyExc_ValueError, "Pixel value " + std::to_string(rgb[i]) +
                                                     " does not fit the model's INT8 input (values above 127 are "
                                                     "refused rather than wrapped)");
        planes<int8_t>(rgb, pixels, out, same);
    } else if (kind == 'i' && size == 2) planes<int16_t>(rgb, pixels, out, same);
    else if (kind == 'i' && size == 4) planes<int32_t>(rgb, pixels, out, same);
    else if (kind == 'i' && size == 8) planes<int64_t>(rgb, pixels, out, same);
    else if (kind == 'u' && size == 1) planes<uint8_t>(rgb, pixels, out, same);
    else if (kind == 'f' && size == 4) planes<float>(rgb, pixels, out, same);
    else if (kind == 'f' && size == 8) planes<double>(rgb, pixels, out, same);
    else if (kind == 'f' && size == 2) {
        // There are just 256 possible samples, so each half-precision pattern is computed once per
        // image and then looked up. The array's float16 elements are written as their raw 16 bits.
        uint16_t table[256];
        for (unsigned v = 0; v < 256; ++v) table[v] = half_of(v);
        planes<uint16_t>(rgb, pixels, out, [&](unsigned char v) { return table[v]; });
    } else {
        return false;
    }
    return true;
}

// Decodes the image, resizes it to the model's height and width without keeping the aspect ratio,
// and lays it out as a (1, 3, height, width) array of the model's element type.
nb::object preprocess(nb::handle self, nb::handle input_data) {
    rt::require_bytes(input_data, "input_data");
    nb::object desc = self.attr("client_info")["input"];
    nb::object shape = desc.attr("shape")();
    // Height and width are the last two dims of the shape, which input_shape padded to four. PIL's
    // resize takes them the other way round, width first.
    nb::object height = shape[-2], width = shape[-1];
    nb::object element = self.attr("numpy_data_type_mapping")[desc.attr("datatype")()];

    nb::handle image_mod = rt::cached_import("PIL.Image");
    nb::object stream = rt::cached_import("io").attr("BytesIO")(input_data);
    nb::object image = image_mod.attr("open")(stream);
    // An RGB image is its own conversion; skipping it saves a copy of the full frame.
    if (rt::str(image.attr("mode")) != "RGB") image = image.attr("convert")("RGB");
    image = image.attr("resize")(nb::make_tuple(width, height));

    nb::handle np = rt::cached_import("numpy");
    nb::object dtype = np.attr("dtype")(element);
    // np.empty leaves the memory unset, which works because planes() writes all 3 * height * width
    // elements.
    nb::object arr = np.attr("empty")(nb::make_tuple(1, 3, height, width), dtype);
    nb::object raw = image.attr("tobytes")();
    size_t pixels = nb::cast<size_t>(height) * nb::cast<size_t>(width);
    // fill reads the bytes with no bounds check of its own, so their length must be exactly three
    // per pixel before it runs.
    if (!PyBytes_Check(raw.ptr()) || static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())) != 3 * pixels)
        rt::raise_text(PyExc_RuntimeError, "Unexpected decoded image size");
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    // fill writes numbers in the machine's byte order, so a dtype with the other order has to go
    // through numpy below.
    bool native_order = nb::cast<bool>(dtype.attr("isnative"));
    auto *rgb = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(raw.ptr()));
    if (native_order && fill(rgb, pixels, arr, kind[0], nb::cast<long>(dtype.attr("itemsize")))) return arr;
    // Any other element type: numpy converts.
    nb::object hwc = np.attr("asarray")(image).attr("astype")(dtype);
    return np.attr("expand_dims")(hwc.attr("transpose")(2, 0, 1), 0);
}

// ---------------------------------------------------------------------------------------
// Inference

nb::object infer_call(nb::handle self, const nb::object &client, const nb::object &desc, const nb::object &out) {
    // Sends whatever array `desc` holds at this moment, so the caller must load the descriptor
    // right before. Both blocking paths and the REST path of async_body use it.
    nb::list inputs, outputs;
    inputs.append(desc);
    outputs.append(out);
    return client.attr("infer")(nb::arg("model_name") = self.attr("model_id"), nb::arg("model_version") = "1",
                                nb::arg("inputs") = inputs, nb::arg("outputs") = outputs);
}

// The client's url as text, for a failure on its way out: empty when it cannot be read,
// which must not replace that failure.
std::string url_of(nb::handle self) {
    try {
        return rt::str(self.attr("url"));
    } catch (nb::python_error &) {
        return {};
    }
}

// Inside a catch block: an ordinary failure is logged and raised as Exception(what +
// its text) with it as the cause; anything else passes on. Neither the text nor the
// cause chain carries credentials of the client's url.
[[noreturn]] void fail(nb::handle self, const char *what) {
    nb::object exc = rt::current_exception_object();
    // A bare throw passes on the exception being handled, which is why this function may be called
    // only inside a catch block.
    if (!rt::is_ordinary(exc)) throw;
    std::string secret = rt::url_secret(url_of(self));
    std::string text = std::string(what) + rt::redacted(rt::str(exc), {secret});
    root().error(text);
    // Without a secret the original error becomes the cause and keeps its traceback; with one, a
    // redacted copy takes its place.
    rt::raise_with_cause(PyExc_Exception, text, secret.empty() ? exc : redacted_error(exc, secret));
}

nb::object inference(ClientSelf self, nb::object input_data) {
    rt::require_bytes(input_data, "input_data");
    nb::handle h = self.h;
    try {
        root().lazy(rt::DEBUG, [&] {
            return "Making inference request for instance " + rt::loggable_url(rt::str(h.attr("url")));
        });
        // Decoding and resizing run on the caller's thread, so the REST worker is kept busy just
        // for the request itself.
        nb::object arr = preprocess(h, input_data);
        nb::object info = h.attr("client_info");
        nb::object client = info["client"], desc = info["input"], out = info["output"];
        nb::object result;
        if (is_rest(h) && self.p->worker) {
            nb::object me = nb::borrow(h);
            // Loading the descriptor and sending the request form one job. The worker runs jobs
            // one after another, so another REST request cannot replace the array between the two
            // steps.
            result = self.p->worker->call([me, client, desc, out, arr] {
                desc.attr("set_data_from_numpy")(arr);
                return infer_call(me, client, desc, out);
            });
        } else {
            desc.attr("set_data_from_numpy")(arr);
            result = infer_call(h, client, desc, out);
        }
        root().lazy(rt::DEBUG, [] { return std::string("Successfully got inference result"); });
        // Picks the output by the name that the request asked for.
        return result.attr("as_numpy")(out.attr("name")());
    } catch (...) {
        fail(h, "Triton inference failed: ");
    }
}

// Sets the caller's future from another thread, unless it is done already (cancelled):
// a late answer is dropped.
nb::handle settle_func;

void deliver(const nb::object &loop, const nb::object &future, nb::handle result, nb::handle error) {
    try {
        // An asyncio future may be touched only on its loop's thread, so this hands settle to the
        // loop instead of setting the result from the worker or the gRPC callback.
        loop.attr("call_soon_threadsafe")(settle_func, future, result, error);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;  // the loop is closed: nobody waits any more
    }
}

void settle(nb::handle future, nb::handle result, nb::handle error) {
    // Tested here on the loop's thread, not in deliver, because the future can still be cancelled
    // before this callback runs. Setting a result on a finished future would raise
    // InvalidStateError.
    if (rt::truthy(future.attr("done")())) return;
    if (error.is_none()) future.attr("set_result")(result);
    else future.attr("set_exception")(error);
}

// Prepares the image, sends the request without blocking on the reply, and suspends on a future
// that deliver and settle complete. The image preparation itself runs on the event loop's thread.
rt::Coro async_body(nb::object self, nb::object input_data) {
    try {
        root().lazy(rt::DEBUG, [&] {
            return "Making async inference request for instance " + rt::loggable_url(rt::str(self.attr("url")));
        });
        nb::object arr = preprocess(self, input_data);
        nb::object info = self.attr("client_info");
        nb::object client = info["client"], desc = info["input"], out = info["output"];
        nb::object loop = rt::cached_import("asyncio").attr("get_running_loop")();
        nb::object future = loop.attr("create_future")();
        TritonInference &c = native(self);
        if (is_rest(self) && c.worker) {
            // The request carries its own array: the shared descriptor is loaded on the
            // client's thread right before its request goes out.
            c.worker->submit([self, client, desc, out, arr, loop, future] {
                try {
                    desc.attr("set_data_from_numpy")(arr);
                    nb::object result = infer_call(self, client, desc, out);
                    deliver(loop, future, result, nb::none());
                } catch (...) {
                    // The error is sent through the future rather than left to escape on the
                    // worker thread. It is then raised at the co_await below, where fail() wraps
                    // it like any other failure.
                    nb::object exc = rt::current_exception_object();
                    deliver(loop, future, nb::none(), exc);
                }
            });
        } else {
            desc.attr("set_data_from_numpy")(arr);
            // The client calls this with a result and an error, either of which may be None;
            // settle takes a None error as success.
            nb::object callback = nb::cpp_function(
                [loop, future](nb::object result, nb::object error) { deliver(loop, future, result, error); },
                nb::arg("result").none(), nb::arg("error").none());
            nb::list inputs, outputs;
            inputs.append(desc);
            outputs.append(out);
            client.attr("async_infer")(nb::arg("model_name") = self.attr("model_id"), nb::arg("inputs") = inputs,
                                       nb::arg("callback") = callback, nb::arg("model_version") = "1",
                                       nb::arg("outputs") = outputs);
        }
        // The future can be moved away here because the job or callback above holds its own
        // reference.
        nb::object result = co_await rt::py_await(std::move(future));
        root().lazy(rt::DEBUG, [] { return std::string("Successfully got async inference result"); });
        co_return result.attr("as_numpy")(out.attr("name")());
    } catch (...) {
        fail(self, "Async Triton inference failed: ");
    }
}

nb::object async_inference(ClientSelf self, nb::object input_data) {
    // Checked when the method is called, so bad input raises at once and not when the returned
    // awaitable is awaited.
    rt::require_bytes(input_data, "input_data");
    return rt::to_python(async_body(nb::borrow(self.h), std::move(input_data)), "TritonInference.async_inference");
}

nb::object format_response(ClientSelf self, nb::object response) {
    nb::dict record;
    nb::handle np = rt::cached_import("numpy");
    // An ndarray becomes nested Python lists; any other response is stored as it is.
    record["predictions"] = nb::isinstance(response, np.attr("ndarray")) ? response.attr("tolist")() : response;
    record["model_id"] = self.h.attr("model_id");
    record["timestamp"] = nb::str(rt::utc_now_iso().c_str());
    return record;
}

}  // namespace

void bind_client(nb::module_ &m) {
    // deliver depends on this handle, so it is set when the module is bound, before a client can
    // exist.
    settle_func = nb::cpp_function(&settle, nb::arg("future"), nb::arg("result").none(), nb::arg("error").none())
                      .release();  // kept for good
    // Both options are needed: dynamic_attr gives the instance the __dict__ that client_init
    // fills, and is_weak_referenceable allows the weak reference taken in weak_method.
    nb::class_<TritonInference>(m, "TritonInference", nb::dynamic_attr(), nb::is_weak_referenceable(),
                                "Client of one model on a Triton server, over REST or gRPC.")
        .def("__init__", &client_init, nb::arg("server_type").none(), nb::arg("model_id").none(),
             nb::arg("internal_port").none() = 80, nb::arg("internal_host").none() = "localhost")
        .def("_dependencies_check", [](ClientSelf self) { dependencies_check(self.h); })
        .def("_setup_rest_client", &setup_rest_client)
        .def("_setup_grpc_client", &setup_grpc_client)
        .def("_preprocess_input", [](ClientSelf self, nb::object input_data) { return preprocess(self.h, input_data); },
             nb::arg("input_data").none())
        .def("inference", &inference, nb::arg("input_data").none())
        .def("async_inference", &async_inference, nb::arg("input_data").none())
        .def("format_response", &format_response, nb::arg("response").none());
}

}  // namespace taloma::triton
