// Frame codecs through OpenCV, for the modules that decode and encode frames.
#pragma once

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

// cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR): the image, or None.
nb::object decode_image(nb::handle data);

// cv2.imencode(".jpg", image, [IMWRITE_JPEG_QUALITY, quality]) -> (ok, buffer).
// quality None: no parameter list.
nb::object imencode_jpg(nb::handle image, nb::handle quality);

}  // namespace taloma::rt
