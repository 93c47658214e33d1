// taloma_inference.deploy.client.http_predict: ClientUtils, the client of a
// deployment's HTTP proxies.
#include "client.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
namespace hp = taloma::http_predict;

namespace {

// The two per-request entries are plain fast-call methods.
PyObject *inference_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // With these call flags, args holds the nargs positional values followed by the keyword
    // values, whose names are in kwnames; all four are passed on for hp::inference to sort out.
    return rt::fast_call([&] { return hp::inference(self, args, nargs, kwnames); });
}

PyObject *async_inference_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return rt::fast_call([&] { return hp::async_inference(self, args, nargs, kwnames); });
}

// CPython takes the text up to the "--" line as the signature that introspection shows, provided
// the docstring starts with the method's name. The defaults here are therefore only documentation:
// changing one does not change what a call uses, and both must be kept in step.
#define HP_CALL_SIGNATURE                                                                                  \
    "($self, /, auth_key=None, input_path=None, input_bytes=None, input_url=None, extra_params=None, " \
    "apply_insight_rules=False, max_retries=2)\n--\n\n"

// The function takes four parameters where PyCFunction has two; the flags tell CPython the real
// form, and the step through void (*)() keeps the cast free of type-mismatch warnings.
PyMethodDef inference_def = {
    "inference", (PyCFunction) (void (*)()) inference_fast, METH_FASTCALL | METH_KEYWORDS,
    "inference" HP_CALL_SIGNATURE
    "Sends one inference request to the deployment's instances in turn and returns the reply's result."};

PyMethodDef async_inference_def = {
    "async_inference", (PyCFunction) (void (*)()) async_inference_fast, METH_FASTCALL | METH_KEYWORDS,
    "async_inference" HP_CALL_SIGNATURE "The event-loop twin of inference: a coroutine."};

}  // namespace

TALOMA_MODULE(http_predict, m,
              "HTTP inference client: sends inference requests to a deployment's instances round-robin with "
              "retries.") {
    hp::httpx();  // httpx is required: a missing one fails the load
    hp::init_call_params();
    nb::handle none = Py_None;

    // dynamic_attr gives instances a __dict__. hp::init stores the HTTP clients, the endpoint list
    // and the rotation position there with setattr, which would fail without it.
    auto cls = nb::class_<hp::ClientUtils>(m, "ClientUtils", nb::dynamic_attr(),
                                           "Sends inference requests to a deployment's instances round-robin, "
                                           "with retries, blocking or on the event loop.");
    // Marking arguments with none() lets None past nanobind's own check, so that the hp functions
    // decide how to treat it.
    cls.def(
           "__init__",
           [](hp::ClientUtils *p, nb::handle clients) {
               // nanobind passes raw storage to __init__, so the C++ object is constructed in
               // place first. nb::find then gets the Python object that owns this address, which
               // hp::init needs for setting attributes.
               new (p) hp::ClientUtils();
               hp::init(nb::find(p), clients);
           },
           nb::arg("clients").none() = none)
        .def("refresh_instances_info", &hp::refresh_instances_info, nb::arg("instances_info").none())
        .def("_get_client", &hp::get_client)
        .def("_prepare_request_data", &hp::prepare_request_data, nb::arg("auth_key").none() = none,
             nb::arg("input_path").none() = none, nb::arg("input_bytes").none() = none,
             nb::arg("input_url").none() = none, nb::arg("extra_params").none() = none,
             nb::arg("apply_insight_rules").none() = false)
        .def("_handle_response", &hp::handle_response, nb::arg("resp_json").none(),
             nb::arg("is_async").none() = false)
        .def("_perform_inference_with_retries", &hp::perform_inference_with_retries, nb::arg("files").none(),
             nb::arg("data").none(), nb::arg("max_retries").none(), nb::arg("is_async").none() = false)
        .def("_perform_async_inference_with_retries", &hp::perform_async_inference_with_retries,
             nb::arg("files").none(), nb::arg("data").none(), nb::arg("max_retries").none())
        .def("_make_inference_request", &hp::make_inference_request, nb::arg("client").none(),
             nb::arg("url").none(), nb::arg("files").none(), nb::arg("data").none(),
             nb::arg("is_async").none() = false)
        .def("_make_async_inference_request", &hp::make_async_inference_request, nb::arg("client").none(),
             nb::arg("url").none(), nb::arg("files").none(), nb::arg("data").none())
        .def("close", &hp::close)
        .def("aclose", &hp::aclose)
        .def("_close_client_safely", &hp::close_client_safely, nb::arg("client_attr").none(),
             nb::arg("client_name").none())
        .def("_aclose_client_safely", &hp::aclose_client_safely, nb::arg("client_attr").none(),
             nb::arg("client_name").none());
    // A method descriptor keeps a pointer to its PyMethodDef and does not copy it, which is why
    // both definitions are static objects that outlive the class.
    rt::add_method(cls, &inference_def);
    rt::add_method(cls, &async_inference_def);
}
