// Helpers shared by the two transmission handlers: Python look-ups, lenient Base64,
// image decode/encode through OpenCV, and MD5 frame hashes.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "taloma/rt.hpp"

namespace taloma::transmission {

namespace nb = nanobind;
namespace rt = taloma::rt;

const rt::Logger &logger();

// An interned str constant, kept for the process.
nb::handle text(const char *s);

// mapping.get(key, dflt): a dict directly, anything else through its own `get`.
nb::object get(nb::handle mapping, nb::handle key, nb::handle dflt);
inline nb::object get(nb::handle mapping, const char *key, nb::handle dflt = nb::none()) {
    return get(mapping, text(key), dflt);
}
// An empty dict used only as the default of a look-up, never handed out.
nb::handle lookup_default();

// True when `mapping` holds `key` (the `in` operator).
bool contains(nb::handle mapping, nb::handle key);

// `value == word` for a text value; anything else equals no word.
bool is_word(nb::handle value, const char *word);

// Python's non-strict base64.b64decode: characters outside the alphabet are skipped,
// input after the closing pad is ignored. Raises what b64decode raises (binascii.Error,
// ValueError for non-ASCII text, TypeError for non-bytes-like input).
nb::bytes b64decode(nb::handle data);

// cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR): the image, or None.
nb::object decode_image(nb::handle data);

// cv2.imencode(".jpg", image, [IMWRITE_JPEG_QUALITY, quality]) -> (ok, buffer).
// quality < 0: no parameter list.
nb::object imencode_jpg(nb::handle image, nb::handle quality);
// The bytes of an encoder result, refusing a failed or empty encoding.
nb::bytes encoded_bytes(nb::handle result, const char *what);

// hashlib.md5(data, usedforsecurity=False).hexdigest()
nb::str md5_hex(nb::handle data);

using rt::is_ordinary;

}  // namespace taloma::transmission
