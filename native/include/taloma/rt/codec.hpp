// Byte codecs shared by the modules that carry frames as text: Base64 as Python's
// `base64` module does it, and MD5 hex digests of frame bytes.
#pragma once

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

// Python's non-strict base64.b64decode: characters outside the alphabet are skipped,
// input after the closing pad is ignored. Raises what b64decode raises (binascii.Error,
// ValueError for non-ASCII text, TypeError for non-bytes-like input).
nb::bytes b64decode(nb::handle data);

// base64.b64encode(data).decode("ascii") for any bytes-like object.
nb::str b64encode(nb::handle data);

// hashlib.md5(data, usedforsecurity=False).hexdigest()
nb::str md5_hex(nb::handle data);

}  // namespace taloma::rt
