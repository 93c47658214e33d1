// ClientUtils: the caller's side of a deployment's POST "/inference". Its state lives
// in ordinary instance attributes, so client code reads and replaces it (a different
// httpx client, a rewound rotation) as on any Python object; the C++ type only anchors
// the Python class.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::http_predict {

namespace nb = nanobind;
namespace rt = taloma::rt;

struct ClientUtils {};

// The httpx names the client works with, imported once and kept for good.
struct Httpx {
    nb::handle Client, AsyncClient, HTTPError, ConnectError, TimeoutException, TooManyRedirects, URL, InvalidURL;
};
const Httpx &httpx();

// self.<name>(args...) through the instance, so a subclass's override is honoured.
template <class... Args>
nb::object call(nb::handle self, const char *name, Args &&...args) {
    return self.attr(rt::literal_str(name))(std::forward<Args>(args)...);
}

// Endpoints, form and reply.
void init(nb::handle self, nb::handle clients);
void refresh_instances_info(nb::handle self, nb::handle instances_info);
nb::object get_client(nb::handle self);
nb::object prepare_request_data(nb::handle self, nb::handle auth_key, nb::handle input_path, nb::handle input_bytes,
                                nb::handle input_url, nb::handle extra_params, nb::handle apply_insight_rules);
nb::object handle_response(nb::handle self, nb::handle resp_json, nb::handle is_async);

// Closing.
void close(nb::handle self);
nb::object aclose(nb::handle self);
void close_client_safely(nb::handle self, nb::handle client_attr, nb::handle client_name);
nb::object aclose_client_safely(nb::handle self, nb::handle client_attr, nb::handle client_name);

// Inference calls with retries.
nb::object inference(nb::handle self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
nb::object async_inference(nb::handle self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
nb::object perform_inference_with_retries(nb::handle self, nb::handle files, nb::handle data, nb::handle max_retries,
                                          nb::handle is_async);
nb::object perform_async_inference_with_retries(nb::handle self, nb::handle files, nb::handle data,
                                                nb::handle max_retries);
nb::object make_inference_request(nb::handle self, nb::handle client, nb::handle url, nb::handle files,
                                  nb::handle data, nb::handle is_async);
nb::object make_async_inference_request(nb::handle self, nb::handle client, nb::handle url, nb::handle files,
                                        nb::handle data);
void init_call_params();

}  // namespace taloma::http_predict
