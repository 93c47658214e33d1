// The two halves of the frame transmission protocol.
#pragma once

#include "common.hpp"

namespace taloma::transmission {

class ServerTransmissionHandler {
public:
    explicit ServerTransmissionHandler(nb::handle ssim_threshold);

    nb::object process_input_message(nb::handle raw_message_value, nb::handle message_key,
                                     nb::handle consumer_worker_id) const;
    nb::object decide_action(nb::handle message, nb::handle memo_store, nb::handle frame_cache) const;
    nb::object reconstruct_from_difference(nb::handle message, nb::handle frame_cache) const;
    nb::object is_similar_to_cached_frame(nb::handle message, nb::handle frame_cache) const;
    void update_frame_cache_from_message(nb::handle message, nb::handle frame_cache) const;

    nb::object ssim_comparator;
    nb::object diff_processor;
};

class ClientTransmissionHandler {
public:
    ClientTransmissionHandler(nb::handle threshold_a, nb::handle threshold_b);

    nb::object decide_transmission(nb::handle frame, nb::handle stream_key);
    nb::bytes encode_difference(nb::handle difference_data, nb::handle difference_metadata, nb::handle quality);
    nb::str compute_and_store_full_frame_hash(nb::handle stream_key, nb::handle full_jpeg_bytes);
    nb::object prepare_transmission(nb::handle frame, nb::handle stream_key, nb::handle input_source,
                                    nb::handle video_props, nb::handle fps, nb::handle quality,
                                    nb::handle actual_width, nb::handle actual_height, nb::handle stream_type,
                                    nb::handle frame_counter, nb::handle is_video_chunk,
                                    nb::handle chunk_duration_seconds, nb::handle chunk_frames);
    nb::dict build_stream_metadata(nb::handle input_source, nb::handle stream_key, nb::handle video_props,
                                   nb::handle fps, nb::handle quality, nb::handle actual_width,
                                   nb::handle actual_height, nb::handle stream_type, nb::handle frame_counter,
                                   nb::handle is_video_chunk, nb::handle chunk_duration_seconds,
                                   nb::handle chunk_frames) const;

    nb::object threshold_a;
    nb::object threshold_b;
    nb::object ssim_comparator;
    nb::object difference_processor;
    nb::object frame_cache;
    nb::object last_frame_hashes;
};

// Local helpers of the client's stream metadata.
std::string get_video_format(nb::handle input_source);
std::string calc_video_timestamp(nb::handle frame_num, double src_fps);

// A threshold argument as a Python float: a float, or an int taken as its value.
nb::object threshold_value(nb::handle v, const char *arg);

}  // namespace taloma::transmission
