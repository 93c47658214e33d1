// Helpers shared by the two transmission handlers: Python look-ups and JPEG results
// (Base64, MD5 and the image codecs come from the runtime).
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

// The bytes of an encoder result, refusing a failed or empty encoding.
nb::bytes encoded_bytes(nb::handle result, const char *what);

using rt::b64decode;
using rt::decode_image;
using rt::imencode_jpg;
using rt::is_ordinary;
using rt::md5_hex;

}  // namespace taloma::transmission
