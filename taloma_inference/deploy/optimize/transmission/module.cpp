// Bindings of the transmission module.
#include <nanobind/nanobind.h>

#include "handlers.hpp"

namespace nb = nanobind;
using namespace taloma::transmission;

namespace {

// decide_action runs for every stream message, often on roads that take well under a
// microsecond: it is a plain fast-call method rather than a generic binding.
const taloma::rt::FastParams *decide_params;

PyObject *decide_action_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return taloma::rt::fast_call([&] {
        PyObject *a[3];
        decide_params->bind(args, nargs, kwnames, a);
        if (!nb::inst_ready(self))
            taloma::rt::raise_text(PyExc_TypeError, "ServerTransmissionHandler is not initialised");
        return nb::inst_ptr<ServerTransmissionHandler>(self)->decide_action(a[0], a[1], a[2]);
    });
}

PyMethodDef decide_action_def = {
    "decide_action", (PyCFunction) (void (*)()) decide_action_fast, METH_FASTCALL | METH_KEYWORDS,
    "decide_action($self, /, message, memo_store, frame_cache)\n--\n\n"
    "How the stream worker treats one message: (action, payload)."};

}  // namespace

TALOMA_MODULE(transmission, m,
              "Frame transmission: the client's choice between a full frame, a difference or nothing, and the "
              "server's reading of stream messages and rebuilding of frames.") {
    decide_params = new taloma::rt::FastParams("ServerTransmissionHandler.decide_action",
                                               {"message", "memo_store", "frame_cache"}, 3);
    using S = ServerTransmissionHandler;
    using C = ClientTransmissionHandler;
    auto server = nb::class_<S>(m, "ServerTransmissionHandler",
                                nb::type_slots(taloma::rt::gc_slots<S, &S::ssim_comparator, &S::diff_processor>))
        .def(nb::init<nb::handle>(), nb::arg("ssim_threshold").none() = 0.95)
        .def_rw("ssim_comparator", &ServerTransmissionHandler::ssim_comparator)
        .def_rw("diff_processor", &ServerTransmissionHandler::diff_processor)
        .def("process_input_message", &ServerTransmissionHandler::process_input_message,
             nb::arg("raw_message_value").none(), nb::arg("message_key").none(), nb::arg("consumer_worker_id").none())
        .def("reconstruct_from_difference", &ServerTransmissionHandler::reconstruct_from_difference,
             nb::arg("message").none(), nb::arg("frame_cache").none())
        .def("_is_similar_to_cached_frame", &ServerTransmissionHandler::is_similar_to_cached_frame,
             nb::arg("message").none(), nb::arg("frame_cache").none())
        .def("update_frame_cache_from_message", &ServerTransmissionHandler::update_frame_cache_from_message,
             nb::arg("message").none(), nb::arg("frame_cache").none());
    taloma::rt::add_method(server, &decide_action_def);

    nb::class_<C>(m, "ClientTransmissionHandler",
                  nb::type_slots(taloma::rt::gc_slots<C, &C::threshold_a, &C::threshold_b, &C::ssim_comparator,
                                                      &C::difference_processor, &C::frame_cache,
                                                      &C::last_frame_hashes>))
        .def(nb::init<nb::handle, nb::handle>(), nb::arg("threshold_a").none() = 0.95,
             nb::arg("threshold_b").none() = 0.85)
        .def_rw("threshold_a", &ClientTransmissionHandler::threshold_a)
        .def_rw("threshold_b", &ClientTransmissionHandler::threshold_b)
        .def_rw("ssim_comparator", &ClientTransmissionHandler::ssim_comparator)
        .def_rw("difference_processor", &ClientTransmissionHandler::difference_processor)
        .def_rw("frame_cache", &ClientTransmissionHandler::frame_cache)
        .def_rw("last_frame_hashes", &ClientTransmissionHandler::last_frame_hashes)
        .def("decide_transmission", &ClientTransmissionHandler::decide_transmission, nb::arg("frame").none(),
             nb::arg("stream_key").none())
        .def("encode_difference", &ClientTransmissionHandler::encode_difference, nb::arg("difference_data").none(),
             nb::arg("difference_metadata").none(), nb::arg("quality").none())
        .def("compute_and_store_full_frame_hash", &ClientTransmissionHandler::compute_and_store_full_frame_hash,
             nb::arg("stream_key").none(), nb::arg("full_jpeg_bytes").none())
        .def("prepare_transmission", &ClientTransmissionHandler::prepare_transmission, nb::arg("frame").none(),
             nb::kw_only(), nb::arg("stream_key").none(), nb::arg("input_source").none(),
             nb::arg("video_props").none(), nb::arg("fps").none(), nb::arg("quality").none(),
             nb::arg("actual_width").none(), nb::arg("actual_height").none(), nb::arg("stream_type").none(),
             nb::arg("frame_counter").none(), nb::arg("is_video_chunk").none() = false,
             nb::arg("chunk_duration_seconds").none() = nb::none(), nb::arg("chunk_frames").none() = nb::none())
        .def("_build_stream_metadata", &ClientTransmissionHandler::build_stream_metadata,
             nb::arg("input_source").none(), nb::arg("stream_key").none(), nb::arg("video_props").none(),
             nb::arg("fps").none(), nb::arg("quality").none(), nb::arg("actual_width").none(),
             nb::arg("actual_height").none(), nb::arg("stream_type").none(), nb::arg("frame_counter").none(),
             nb::arg("is_video_chunk").none() = false, nb::arg("chunk_duration_seconds").none() = nb::none(),
             nb::arg("chunk_frames").none() = nb::none());
}
