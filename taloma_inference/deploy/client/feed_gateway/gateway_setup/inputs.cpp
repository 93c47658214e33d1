// InputConfig: checks and completion at construction, its map form, and the input
// factories with their shortcuts.
#include "common.hpp"

namespace taloma::gateway {

RecordKind input_config;

namespace {

using namespace nb::literals;

// Slot numbers of the record. The order must match both the parameter names and the defaults given
// to define_record in bind_inputs: STREAM_KEY is 6 there as here. FIELD_COUNT, 13, sizes the array
// in build_input.
enum { SOURCE, TYPE, FPS, QUALITY, WIDTH, HEIGHT, STREAM_KEY, STREAM_GROUP_KEY, MODEL_INPUT_TYPE,
       VIDEO_DURATION, MAX_FRAMES, VIDEO_FORMAT, SIMULATE, FIELD_COUNT };

// Kept in lower case because looks_like_video_file lowers the source before comparing. This list
// is separate from the three formats that VIDEO_FORMAT accepts.
const char *const video_extensions[] = {".mp4", ".avi", ".mov", ".mkv", ".webm", ".flv", ".wmv", ".m4v"};

// Takes over the reference to message. A null message means that building the text failed, and
// that error, already set, is thrown instead.
[[noreturn]] void raise_value(PyObject *type, PyObject *message) {
    if (!message) throw nb::python_error();
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    throw nb::python_error();
}

PyObject *input_member(int i) { return member(enums.input_type, i); }

// Written as the tests a value must pass, so that NaN, which passes no comparison, fails.
bool not_positive(PyObject *v) { return !compare_int(v, 0, Py_GT); }
// None stands for "not set" and passes; any other value has to be greater than zero.
bool set_and_not_positive(PyObject *v) { return v != Py_None && not_positive(v); }

// The kind a source names, for a record whose type is AUTO.
PyObject *detect_type(PyObject *source) {
    using namespace input_type;
    // The numeric test comes first, so both 0 and "0" are cameras, even if a file of that name
    // exists.
    if (PyLong_Check(source) || digits_only(source)) return input_member(CAMERA);
    if (starts_with(source, "rtsp://")) return input_member(RTSP_STREAM);
    if (starts_with(source, "http://") || starts_with(source, "https://")) return input_member(HTTP_STREAM);
    // Only an existing path counts as a local file. A missing "clip.mp4" falls through to
    // HTTP_VIDEO_FILE, and check_source then rejects it for not being an HTTP URL.
    if (is_text(source) && path_exists(source)) return input_member(VIDEO_FILE);
    return input_member(HTTP_VIDEO_FILE);
}

bool any_stream_prefix(PyObject *s) {
    return starts_with(s, "rtsp://") || starts_with(s, "http://") || starts_with(s, "https://");
}

// Tests the end of the whole text, ignoring case: a source ending in "A.MP4" matches, one ending
// in "a.mp4?x=1" does not. The caller only warns on a mismatch.
bool looks_like_video_file(PyObject *source) {
    nb::object lowered = nb::steal(PyObject_Str(source));
    if (!lowered.is_valid()) throw nb::python_error();
    lowered = lowered.attr("lower")();
    for (const char *ext : video_extensions) {
        // The last argument, 1, asks for a match at the end of the text; a negative result means
        // an error is set.
        Py_ssize_t r = PyUnicode_Tailmatch(lowered.ptr(), rt::literal_str(ext).ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw nb::python_error();
        if (r == 1) return true;
    }
    return false;
}

// The source rules of `type`; the index of the type among the members.
int check_source(PyObject *type, PyObject *source) {
    using namespace input_type;
    // Members are compared by identity. The loop starts at CAMERA, so AUTO stays at -1 and lands
    // in the default branch, as does a plain text; input_post_init therefore resolves AUTO before
    // calling.
    int kind = -1;
    for (int i = CAMERA; i <= HTTP_VIDEO_FILE; ++i)
        if (type == input_member(i)) kind = i;
    switch (kind) {
        case CAMERA:
            if (!PyLong_Check(source) && !digits_only(source))
                rt::raise_text(PyExc_ValueError, "Camera source must be an integer or numeric string");
            break;
        case VIDEO_FILE:
            if (!is_text(source)) rt::raise_text(PyExc_ValueError, "Video file source must be a string path");
            if (!path_exists(source))
                // A URL given as a file keeps its credentials out of the text.
                raise_value(PyExc_ValueError, PyUnicode_FromFormat("Video file does not exist: %S",
                                                                   rt::without_userinfo(source).ptr()));
            break;
        case RTSP_STREAM:
        case HTTP_STREAM:
            if (!is_text(source)) rt::raise_text(PyExc_ValueError, "Stream source must be a URL string");
            // Both stream types share this test, so the prefix is not matched against which of the
            // two was chosen.
            if (!any_stream_prefix(source)) rt::raise_text(PyExc_ValueError, "Stream source must be a valid URL");
            break;
        case HTTP_VIDEO_FILE:
            if (!is_text(source)) rt::raise_text(PyExc_ValueError, "HTTP video file source must be a URL string");
            if (!starts_with(source, "http://") && !starts_with(source, "https://"))
                rt::raise_text(PyExc_ValueError, "HTTP video file source must be a valid HTTP/HTTPS URL");
            if (!looks_like_video_file(source)) {
                // The notice is shown to the user: no credentials in it.
                nb::object shown = rt::without_userinfo(source);
                // Normally the record is still built. When the warning filters turn warnings into
                // exceptions, the call returns a negative value and construction fails with that
                // exception.
                if (PyErr_WarnFormat(PyExc_UserWarning, 1, "URL does not appear to point to a video file: %S",
                                     shown.ptr()) < 0)
                    throw nb::python_error();
            }
            break;
        default:
            // A text or other value in place of a member would leave the record without
            // source rules and without a key.
            raise_value(PyExc_ValueError, PyUnicode_FromFormat("Invalid input type: %S", type));
    }
    return kind;
}

// Used when a record is built without a stream key. Eight hex digits of a fresh UUID keep records
// of one source apart: camera 0 may give "camera_0_1a2b3c4d" and "/tmp/clip.mp4"
// "video_clip_1a2b3c4d". For the URL kinds no part of the source enters the key.
nb::object generated_key(int kind, PyObject *source) {
    using namespace input_type;
    std::string hex = rt::uuid4_hex();
    nb::str suffix(hex.data(), 8);
    nb::handle sep = rt::literal_str("_");
    switch (kind) {
        case CAMERA: return join({text("camera_"), as_text(source), sep, suffix});
        case VIDEO_FILE: return join({text("video_"), stem_of_last_component(source), sep, suffix});
        case RTSP_STREAM: return join({text("rtsp_"), suffix});
        case HTTP_STREAM: return join({text("http_"), suffix});
        default: return join({text("http_video_"), suffix});
    }
}

// Validates the plain settings, then fills in what was left open. The later steps depend on each
// other: the type must be resolved before the source is checked, the checked kind selects the
// key's form, and the group key is made from the stream key.
void input_post_init(PyObject *self) {
    RecordKind &k = input_config;
    // Each call reads the slot afresh, so a value stored by set_field is seen by the next f() of
    // the same field. It raises if the field was deleted.
    auto f = [&](int i) { return field(self, k, i); };
    if (not_positive(f(FPS))) rt::raise_text(PyExc_ValueError, "FPS must be positive");
    PyObject *quality = f(QUALITY);
    // Both ends are allowed, 1 and 100. Each comparison has to hold, so a NaN is refused here too.
    if (!compare_int(quality, 1, Py_GE) || !compare_int(quality, 100, Py_LE))
        rt::raise_text(PyExc_ValueError, "Quality must be between 1 and 100");
    if (set_and_not_positive(f(WIDTH))) rt::raise_text(PyExc_ValueError, "Width must be positive");
    if (set_and_not_positive(f(HEIGHT))) rt::raise_text(PyExc_ValueError, "Height must be positive");
    if (set_and_not_positive(f(VIDEO_DURATION))) rt::raise_text(PyExc_ValueError, "Video duration must be positive");
    if (set_and_not_positive(f(MAX_FRAMES))) rt::raise_text(PyExc_ValueError, "Max frames must be positive");
    PyObject *format = f(VIDEO_FORMAT);
    bool known_format = false;
    for (const char *name : {"mp4", "avi", "webm"}) {
        // Plain Python equality, so case counts: "MP4" is refused. A value that is not text
        // normally just compares unequal and ends in the ValueError below.
        int eq = PyObject_RichCompareBool(format, rt::literal_str(name).ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        known_format = known_format || eq;
    }
    if (!known_format) rt::raise_text(PyExc_ValueError, "Video format must be one of: mp4, avi, webm");

    // Video mode needs some limit, so 5.0 seconds is filled in when neither is given. With
    // max_frames at 150 the duration stays None. The mode is compared by identity with the
    // enumeration member.
    if (f(MODEL_INPUT_TYPE) == member(enums.model_input_type, model_input::VIDEO) && f(VIDEO_DURATION) == Py_None &&
        f(MAX_FRAMES) == Py_None)
        set_field(self, VIDEO_DURATION, PyFloat_FromDouble(5.0));

    PyObject *source = f(SOURCE);
    // input_member returns a borrowed pointer while set_field takes over a reference, hence the
    // Py_NewRef.
    if (f(TYPE) == input_member(input_type::AUTO)) set_field(self, TYPE, Py_NewRef(detect_type(source)));
    int kind = check_source(f(TYPE), source);

    // Only None asks for a generated key; an empty text given directly to the record is kept.
    if (f(STREAM_KEY) == Py_None) set_field(self, STREAM_KEY, generated_key(kind, source).release().ptr());
    // Reads the stream key after the line above may have filled it: "camera_0_1a2b3c4d" leads to
    // "stream_group_camera_0_1a2b3c4d".
    if (f(STREAM_GROUP_KEY) == Py_None)
        set_field(self, STREAM_GROUP_KEY, join({text("stream_group_"), as_text(f(STREAM_KEY))}).release().ptr());
}

// The two enumeration fields are written as their value texts, which convert_input_map turns back
// into members. The rest is copied deeply, so changing the map does not reach into the record.
nb::object input_to_dict(PyObject *self) {
    RecordKind &k = input_config;
    nb::dict out;
    for (int i = 0; i < k.size(); ++i) {
        PyObject *v = field(self, k, i);
        nb::object copy = i == TYPE               ? enums.input_type.value_of(v)
                          : i == MODEL_INPUT_TYPE ? enums.model_input_type.value_of(v)
                                                  : deep_copy(v);
        if (PyDict_SetItem(out.ptr(), k.interned[static_cast<size_t>(i)], copy.ptr()) < 0) throw nb::python_error();
    }
    return out;
}

// A null slot means the map had no such key, and it stays null so that the default applies. The
// second parameter goes unused because enumeration members are kept for good and need no owner.
void convert_input_map(std::vector<PyObject *> &values, std::vector<nb::object> &) {
    if (PyObject *t = values[TYPE]) {
        // t keeps the original value, since a failed lookup overwrites the slot with null and the
        // message still has to show what was given.
        values[TYPE] = enums.input_type.lookup(t);
        if (!values[TYPE]) raise_value(PyExc_ValueError, PyUnicode_FromFormat("Invalid input type: %S", t));
    }
    if (PyObject *t = values[MODEL_INPUT_TYPE]) {
        values[MODEL_INPUT_TYPE] = enums.model_input_type.lookup(t);
        if (!values[MODEL_INPUT_TYPE])
            raise_value(PyExc_ValueError, PyUnicode_FromFormat("Invalid model input type: %S", t));
    }
}

nb::object input_from_dict(PyObject *data) { return record_from_map(input_config, data, convert_input_map); }

// ---------------------------------------------------------------------------------------
// Factories

// The settings every base factory passes through unchanged.
struct Settings {
    // base_entry and frame_mode fill these by position, so a change of order here must be repeated
    // in both.
    nb::object fps, quality, stream_key, width, height, model_input_type, video_duration, max_frames, video_format;

    // Argument kinds, in parameter order after the source.
    void check() const {
        rt::require_int(fps, "fps");
        rt::require_int(quality, "quality");
        rt::optional_text(stream_key, "stream_key");
        rt::optional_int(width, "width");
        rt::optional_int(height, "height");
        rt::optional_float(video_duration, "video_duration");
        rt::optional_int(max_frames, "max_frames");
        rt::require_text(video_format, "video_format");
    }
};

// In the factories an empty key counts as no key, whereas the record itself replaces only None.
bool non_empty_text(nb::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

// The array borrows its pointers, so the arguments must outlive build_record. STREAM_GROUP_KEY and
// SIMULATE stay null and take the record's defaults, and the group key is then derived from key. A
// width or height of None is passed as None, not null, so the record's 640 by 480 does not replace
// it.
nb::object build_input(int type, nb::handle source, nb::handle key, const Settings &s) {
    PyObject *values[FIELD_COUNT] = {};
    values[SOURCE] = source.ptr();
    values[TYPE] = input_member(type);
    values[FPS] = s.fps.ptr();
    values[QUALITY] = s.quality.ptr();
    values[WIDTH] = s.width.ptr();
    values[HEIGHT] = s.height.ptr();
    values[STREAM_KEY] = key.ptr();
    values[MODEL_INPUT_TYPE] = s.model_input_type.ptr();
    values[VIDEO_DURATION] = s.video_duration.ptr();
    values[MAX_FRAMES] = s.max_frames.ptr();
    values[VIDEO_FORMAT] = s.video_format.ptr();
    return build_record(input_config, values);
}

// Without a given key, index 0 yields "camera_0". There is no random suffix, so two inputs made
// for the same index share a key; the other factories derive theirs from the source in the same
// way.
nb::object create_camera_input(nb::handle camera_index, const Settings &s) {
    rt::require_int(camera_index, "camera_index");
    s.check();
    if (compare_int(camera_index.ptr(), 0, Py_LT))
        rt::raise_text(PyExc_ValueError, "Camera index must be a non-negative integer");
    nb::object key = non_empty_text(s.stream_key)
                         ? s.stream_key
                         : join({text("camera_"), as_text(camera_index)});
    return build_input(input_type::CAMERA, camera_index, key, s);
}

nb::object create_rtsp_input(nb::handle rtsp_url, const Settings &s) {
    rt::require_text(rtsp_url, "rtsp_url");
    s.check();
    // Argument kinds are checked before contents, and a blank URL before its prefix, so that it
    // gets its own message and not the one about the prefix.
    if (blank(rtsp_url.ptr())) rt::raise_text(PyExc_ValueError, "RTSP URL must be a non-empty string");
    if (!starts_with(rtsp_url.ptr(), "rtsp://")) rt::raise_text(PyExc_ValueError, "RTSP URL must start with 'rtsp://'");
    nb::object key = s.stream_key;
    if (!non_empty_text(key)) {
        // Credentials in the URL never reach the key, which travels in file names and logs.
        nb::object safe = rt::without_userinfo(rtsp_url.ptr());
        key = join({text("rtsp_stream_"), safe});
    }
    return build_input(input_type::RTSP_STREAM, rtsp_url, key, s);
}

// Names the key after the last path component: a URL path of "/v/clip.mp4" gives
// "http_video_clip". If the path is empty or ends in a slash, the whole URL without user
// information is used.
nb::object http_video_key(nb::handle url) {
    // Looked up on the first call and held for the life of the process; the extra reference is
    // never given back.
    static PyObject *urlparse = rt::cached_import("urllib.parse").attr("urlparse").inc_ref().ptr();
    nb::object name;
    try {
        nb::object parts = nb::steal(PyObject_CallOneArg(urlparse, url.ptr()));
        if (!parts.is_valid()) throw nb::python_error();
        nb::object path = parts.attr("path");
        if (!PyUnicode_Check(path.ptr())) throw nb::type_error("URL path is not text");
        Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
        // Searches from the end. The result is -1 when there is no slash, so the whole path then
        // counts as the last component, and -2 on error.
        Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, n, -1);
        if (slash == -2) throw nb::python_error();
        // For "/v/clip.mp4" the length is 11 and the slash is at 2, leaving 8 characters; for
        // "/v/" it is 3 and 2, leaving none.
        if (n - (slash + 1) > 0) name = stem_of_last_component(path.ptr());
        else name = rt::without_userinfo(url.ptr());
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        name = rt::without_userinfo(url.ptr());  // a URL that cannot be split: silently the whole URL
    }
    return join({text("http_video_"), name});
}

nb::object create_http_video_input(nb::handle video_url, const Settings &s) {
    rt::require_text(video_url, "video_url");
    s.check();
    if (blank(video_url.ptr())) rt::raise_text(PyExc_ValueError, "Video URL must be a non-empty string");
    if (!starts_with(video_url.ptr(), "http://") && !starts_with(video_url.ptr(), "https://"))
        rt::raise_text(PyExc_ValueError, "Video URL must start with 'http://' or 'https://'");
    // The URL's ending is not examined here; check_source does that during build_input and may
    // issue its warning.
    nb::object key = non_empty_text(s.stream_key) ? s.stream_key : http_video_key(video_url);
    return build_input(input_type::HTTP_VIDEO_FILE, video_url, key, s);
}

nb::object create_video_input(nb::handle video_path, const Settings &s) {
    rt::require_text(video_path, "video_path");
    s.check();
    if (blank(video_path.ptr())) rt::raise_text(PyExc_ValueError, "Video path must be a non-empty string");
    // Tested here so that a missing file raises FileNotFoundError; the same test in check_source
    // would raise ValueError.
    if (!path_exists(video_path.ptr()))
        raise_value(PyExc_FileNotFoundError,
                    PyUnicode_FromFormat("Video file not found: %S", rt::without_userinfo(video_path).ptr()));
    nb::object key = s.stream_key;
    if (!non_empty_text(key))
        key = join({text("video_"), stem_of_last_component(video_path.ptr())});
    return build_input(input_type::VIDEO_FILE, video_path, key, s);
}

nb::object frames() { return nb::borrow(member(enums.model_input_type, model_input::FRAMES)); }
nb::object video() { return nb::borrow(member(enums.model_input_type, model_input::VIDEO)); }

// A shortcut's own settings: frame mode, or video mode limited by frames or by duration.
Settings frame_mode(nb::object fps, nb::object quality, nb::object stream_key, nb::object width, nb::object height) {
    // The kinds are checked in parameter order, so the first wrong argument is the one reported.
    // by_frames and by_duration start from this result and inherit these checks.
    rt::require_int(fps, "fps");
    rt::require_int(quality, "quality");
    rt::optional_text(stream_key, "stream_key");
    rt::optional_int(width, "width");
    rt::optional_int(height, "height");
    return {fps, quality, stream_key, width, height, frames(), nb::none(), nb::none(), text("mp4")};
}

// Takes the frame-mode settings and switches them to video. video_duration stays None, and because
// max_frames is set, input_post_init does not add its 5.0 seconds.
Settings by_frames(nb::object fps, nb::object quality, nb::object stream_key, nb::object width, nb::object height,
                   nb::object max_frames, nb::object video_format) {
    Settings s = frame_mode(fps, quality, stream_key, width, height);
    rt::require_int(max_frames, "max_frames");
    rt::require_text(video_format, "video_format");
    s.model_input_type = video();
    s.max_frames = max_frames;
    s.video_format = video_format;
    return s;
}

// The counterpart of by_frames: max_frames stays None and the duration is the limit.
Settings by_duration(nb::object fps, nb::object quality, nb::object stream_key, nb::object width, nb::object height,
                     nb::object video_duration, nb::object video_format) {
    Settings s = frame_mode(fps, quality, stream_key, width, height);
    rt::require_number(video_duration, "video_duration");
    rt::require_text(video_format, "video_format");
    s.model_input_type = video();
    // Converted so that an int such as 5 becomes 5.0 before the base factory's check(), which
    // tests video_duration with optional_float.
    s.video_duration = nb::steal(PyNumber_Float(video_duration.ptr()));
    if (!s.video_duration.is_valid()) throw nb::python_error();
    s.video_format = video_format;
    return s;
}

using Base = nb::object (*)(nb::handle source, const Settings &s);
using SourceCheck = void (*)(nb::handle source);

// These three share the SourceCheck signature so they can be template arguments, each carrying the
// parameter name its error should show.
void camera_index_kind(nb::handle v) { rt::require_int(v, "camera_index"); }
void video_path_kind(nb::handle v) { rt::require_text(v, "video_path"); }
void video_url_kind(nb::handle v) { rt::require_text(v, "video_url"); }

// Gathers flat Python arguments into a Settings. The base is a template argument, so every factory
// gets a plain function of its own for m.def.
template <Base base>
nb::object base_entry(nb::object source, nb::object fps, nb::object quality, nb::object stream_key, nb::object width,
                      nb::object height, nb::object model_input_type, nb::object video_duration, nb::object max_frames,
                      nb::object video_format) {
    return base(source, Settings{fps, quality, stream_key, width, height, model_input_type, video_duration, max_frames,
                                 video_format});
}

// Shortcuts check their own arguments first, source first, then call their base.
template <Base base, SourceCheck check>
nb::object frame_entry(nb::object source, nb::object fps, nb::object quality, nb::object stream_key, nb::object width,
                       nb::object height) {
    // base checks the source too, but its arguments, frame_mode included, are evaluated before it
    // runs. Without this call a bad setting would be reported ahead of a bad source.
    check(source);
    return base(source, frame_mode(fps, quality, stream_key, width, height));
}

template <Base base, SourceCheck check>
nb::object by_frames_entry(nb::object source, nb::object fps, nb::object quality, nb::object stream_key,
                           nb::object width, nb::object height, nb::object max_frames, nb::object video_format) {
    check(source);
    return base(source, by_frames(fps, quality, stream_key, width, height, max_frames, video_format));
}

template <Base base, SourceCheck check>
nb::object by_duration_entry(nb::object source, nb::object fps, nb::object quality, nb::object stream_key,
                             nb::object width, nb::object height, nb::object video_duration, nb::object video_format) {
    // As in frame_entry, this has to run before by_duration examines the settings.
    check(source);
    return base(source, by_duration(fps, quality, stream_key, width, height, video_duration, video_format));
}

}  // namespace

void bind_inputs(nb::module_ &m) {
    nb::handle none = Py_None;
    // The enumerations must exist by now, since two defaults are their members. The null default
    // marks source as required. The FastParams is not deleted because input_config keeps pointing
    // to it, and the released numbers hand their references to the defaults.
    define_record(m, input_config, "InputConfig",
                  new rt::FastParams("InputConfig.__init__",
                                     {"source", "type", "fps", "quality", "width", "height", "stream_key",
                                      "stream_group_key", "model_input_type", "video_duration", "max_frames",
                                      "video_format", "simulate_video_file_stream"},
                                     1),
                  {nullptr, input_member(input_type::AUTO), nb::int_(10).release().ptr(),
                   nb::int_(100).release().ptr(), nb::int_(640).release().ptr(), nb::int_(480).release().ptr(),
                   none.ptr(), none.ptr(), member(enums.model_input_type, model_input::FRAMES), none.ptr(),
                   none.ptr(), rt::literal_str("mp4").ptr(), Py_False},
                  input_post_init, input_to_dict, input_from_dict,
                  "One streaming input source: what a streaming client reads.");

    // The parameters the factories share, with their defaults.
    auto camera = "camera_index"_a.none() = 0;
    auto path = "video_path"_a.none();
    auto url = "video_url"_a.none();
    // The factories have defaults of their own, 30 and 95, and pass them explicitly, so the
    // record's 10 and 100 apply only when InputConfig is built directly or from a map.
    auto fps = "fps"_a.none() = 30;
    auto quality = "quality"_a.none() = 95;
    auto key = "stream_key"_a.none() = none;
    auto width = "width"_a.none() = none;
    auto height = "height"_a.none() = none;
    auto mode = "model_input_type"_a.none() = frames();
    auto duration = "video_duration"_a.none() = none;
    auto max_frames = "max_frames"_a.none() = none;
    auto format = "video_format"_a.none() = "mp4";
    // The limited shortcuts need a value where the base factories accept None, so these reuse the
    // parameter names with other defaults. At the default 30 fps, 150 frames last the same 5
    // seconds as the duration limit.
    auto frame_limit = "max_frames"_a.none() = 150;
    auto duration_limit = "video_duration"_a.none() = 5.0;

    // Annotations are matched to base_entry's parameters by position. All of those are nb::object,
    // so two swapped entries would still compile and would put values under the wrong names.
    m.def("create_camera_input", base_entry<create_camera_input>, camera, fps, quality, key, width, height, mode,
          duration, max_frames, format, "A camera input; the stream key defaults to camera_<index>.");
    m.def("create_rtsp_input", base_entry<create_rtsp_input>, "rtsp_url"_a.none(), fps, quality, key, width, height,
          mode, duration, max_frames, format,
          "An RTSP stream input; the key defaults to rtsp_stream_<URL without user information>.");
    m.def("create_http_video_input", base_entry<create_http_video_input>, url, fps, quality, key, width, height, mode,
          duration, max_frames, format, "A video file behind an HTTP(S) URL; the key defaults to http_video_<name>.");
    m.def("create_video_input", base_entry<create_video_input>, path, fps, quality, key, width, height, mode, duration,
          max_frames, format, "A local video file input; the file must exist.");

    // The shortcuts expose no model_input_type: the entry template fixes it, here to FRAMES, and
    // the frame variants take no limit or format either.
    m.def("create_camera_frame_input", frame_entry<create_camera_input, camera_index_kind>, camera, fps, quality, key,
          width, height);
    m.def("create_camera_video_input_by_frames", by_frames_entry<create_camera_input, camera_index_kind>, camera, fps,
          quality, key, width, height, frame_limit, format);
    m.def("create_camera_video_input", by_duration_entry<create_camera_input, camera_index_kind>, camera, fps, quality,
          key, width, height, duration_limit, format);
    m.def("create_video_frame_input", frame_entry<create_video_input, video_path_kind>, path, fps, quality, key, width,
          height);
    m.def("create_video_video_input", by_duration_entry<create_video_input, video_path_kind>, path, fps, quality, key,
          width, height, duration_limit, format);
    m.def("create_video_video_input_by_frames", by_frames_entry<create_video_input, video_path_kind>, path, fps,
          quality, key, width, height, frame_limit, format);
    m.def("create_http_video_frame_input", frame_entry<create_http_video_input, video_url_kind>, url, fps, quality,
          key, width, height);
    m.def("create_http_video_video_input", by_duration_entry<create_http_video_input, video_url_kind>, url, fps,
          quality, key, width, height, duration_limit, format);
    // Called with just a URL, this gives 30 fps, quality 95, video mode, 150 frames, no duration
    // and "mp4", with the key taken from the URL by http_video_key.
    m.def("create_http_video_video_input_by_frames", by_frames_entry<create_http_video_input, video_url_kind>, url,
          fps, quality, key, width, height, frame_limit, format);
}

}  // namespace taloma::gateway
