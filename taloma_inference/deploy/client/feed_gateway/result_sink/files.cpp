// Result files: one JSON file per result, written under a temporary name of its own and
// published under its result name without replacing any file (a taken name gets a
// "-n" before its ending); retention by count over the folder's files that fit the
// pattern, whoever wrote them; then the event picker.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sink.hpp"

namespace taloma::sink {

using namespace nb::literals;

namespace {

nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

#ifdef RENAME_NOREPLACE
constexpr unsigned kRenameNoReplace = RENAME_NOREPLACE;
#else
constexpr unsigned kRenameNoReplace = 1;  // the kernel's value
#endif

// ---------------------------------------------------------------------------------------
// File names.

enum class Field { none, frame_number, stream_key, timestamp };

struct Piece {
    Field field = Field::none;
    std::string text;  // literal text, UTF-8
};

[[noreturn]] void pattern_error(const std::string &text) { rt::raise_text(PyExc_ValueError, text); }

// The pattern's literal text and replacement fields; a doubled brace is one brace.
std::vector<Piece> parse_pattern(nb::handle pattern) {
    if (!PyUnicode_Check(pattern.ptr())) rt::raise_kind_error("filename_pattern", rt::Kind::text, pattern);
    Py_ssize_t size = 0;
    const char *p = PyUnicode_AsUTF8AndSize(pattern.ptr(), &size);
    if (!p) throw nb::python_error();
    std::string_view s(p, static_cast<size_t>(size));
    std::vector<Piece> pieces;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) pieces.push_back({Field::none, std::move(literal)});
        literal.clear();
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '}') {
            if (i + 1 < s.size() && s[i + 1] == '}') {
                literal += '}';
                ++i;
                continue;
            }
            pattern_error("Single '}' encountered in format string");
        }
        if (c != '{') {
            literal += c;
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '{') {
            literal += '{';
            ++i;
            continue;
        }
        size_t end = s.find('}', i + 1);
        if (end == std::string_view::npos) pattern_error("Single '{' encountered in format string");
        std::string_view name = s.substr(i + 1, end - i - 1);
        Field f = name == "frame_number" ? Field::frame_number
                  : name == "stream_key" ? Field::stream_key
                  : name == "timestamp"  ? Field::timestamp
                                         : Field::none;
        if (f == Field::none) {
            nb::object key = nb::str(name.data(), name.size());
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw nb::python_error();
        }
        flush();
        pieces.push_back({f, {}});
        i = end;
    }
    flush();
    return pieces;
}

bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

// Whether `text` has a form in the file system's encoding.
bool fs_encodes(nb::handle text) {
    if (PyObject *b = PyUnicode_EncodeFSDefault(text.ptr())) {
        Py_DECREF(b);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// Characters no file name can hold become "_": every surrogate (a lone one has no encoded
// form, an escaped byte would make a name that is no text) and, under a legacy file-system
// encoding, whatever that encoding lacks.
nb::object nameable(nb::object t) {
    if (PyUnicode_IS_ASCII(t.ptr())) return t;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
    const int kind = PyUnicode_KIND(t.ptr());
    const void *data = PyUnicode_DATA(t.ptr());
    bool clean = true;
    for (Py_ssize_t i = 0; clean && kind != PyUnicode_1BYTE_KIND && i < n; ++i)
        clean = !is_surrogate(PyUnicode_READ(kind, data, i));
    if (clean && fs_encodes(t)) return t;
    std::vector<Py_UCS4> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool keep = c < 0x80 || (!is_surrogate(c) && fs_encodes(checked(PyUnicode_FromOrdinal(static_cast<int>(c)))));
        out[static_cast<size_t>(i)] = keep ? c : '_';
    }
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n));
}

// A value's text as it may stand in a file name: no separator, NUL, parent step or
// character the file system cannot name.
nb::object name_safe(nb::handle v) {
    nb::object t = nameable(PyUnicode_CheckExact(v.ptr()) ? nb::borrow(v) : checked(PyObject_Str(v.ptr())));
    static PyObject *nul = PyUnicode_FromStringAndSize("\0", 1);  // kept for good
    if (!nul) throw nb::python_error();
    PyObject *underscore = rt::literal_str("_").ptr();
    for (PyObject *from : {rt::literal_str("/").ptr(), rt::literal_str("\\").ptr(), nul})
        t = checked(PyUnicode_Replace(t.ptr(), from, underscore, -1));
    return checked(PyUnicode_Replace(t.ptr(), rt::literal_str("..").ptr(), rt::literal_str("__").ptr(), -1));
}

nb::object timestamp_text(const LocalNow &t) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d_%03d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second, t.usec / 1000);
    return nb::str(buf, static_cast<size_t>(n));
}

// The file name's parts, one per pattern piece.
nb::list name_parts(const std::vector<Piece> &pieces, nb::handle frame_number, nb::handle stream_key,
                    nb::handle timestamp) {
    nb::list parts;
    for (const Piece &p : pieces) {
        switch (p.field) {
            case Field::none: parts.append(nb::str(p.text.data(), p.text.size())); break;
            case Field::frame_number: parts.append(name_safe(frame_number)); break;
            case Field::stream_key: parts.append(name_safe(stream_key)); break;
            case Field::timestamp: parts.append(timestamp); break;
        }
    }
    return parts;
}

nb::object joined_parts(nb::handle parts) { return checked(PyUnicode_Join(rt::literal_str("").ptr(), parts.ptr())); }

size_t fs_size(nb::handle text) {
    nb::object b = checked(PyUnicode_EncodeFSDefault(text.ptr()));
    return static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()));
}

// The longest end of `text` that encodes in at most `budget` bytes (whole characters).
nb::object tail_within(nb::handle text, size_t budget) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    auto tail = [&](Py_ssize_t k) { return checked(PyUnicode_Substring(text.ptr(), n - k, n)); };
    // A character takes one byte at least.
    Py_ssize_t lo = 0, hi = std::min<Py_ssize_t>(n, static_cast<Py_ssize_t>(budget));
    while (lo < hi) {
        Py_ssize_t mid = (lo + hi + 1) / 2;
        if (fs_size(tail(mid)) <= budget) lo = mid;
        else hi = mid - 1;
    }
    return tail(lo);
}

// The name with its last component cut to `limit` encoded bytes (unchanged when it fits),
// or null when that cannot be done. The longest fields lose their beginnings; the first
// one cut starts with a hash of the whole name, so names that differed still differ.
// Literal text and the timestamp stay whole: the name still fits the pattern, and
// retention still finds it.
nb::object shortened(const std::vector<Piece> &pieces, nb::handle parts, size_t limit) {
    nb::object out = checked(PyList_GetSlice(parts.ptr(), 0, PY_SSIZE_T_MAX));
    auto part = [&](size_t i) { return nb::handle(PyList_GET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i))); };
    auto set_part = [&](size_t i, nb::object v) {
        PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
    };
    // The last component starts after the last "/" of the pattern's own text.
    size_t start = 0, fixed = 0;
    for (size_t i = pieces.size(); i-- > 0;) {
        size_t slash = pieces[i].field == Field::none ? pieces[i].text.rfind('/') : std::string::npos;
        if (slash == std::string::npos) continue;
        std::string rest = pieces[i].text.substr(slash + 1);
        fixed = fs_size(nb::str(rest.data(), rest.size()));
        start = i + 1;
        break;
    }
    struct Cut {
        size_t index, size;
    };
    std::vector<Cut> cuts;
    size_t total = fixed;
    for (size_t i = start; i < pieces.size(); ++i) {
        size_t size = fs_size(part(i));
        total += size;
        if (pieces[i].field == Field::frame_number || pieces[i].field == Field::stream_key) cuts.push_back({i, size});
        else fixed += size;
    }
    const size_t marker_size = 17;  // 16 hex digits and "~"
    if (total <= limit) return joined_parts(parts);
    if (fixed + marker_size > limit) return nb::object();
    nb::object hash = rt::md5_hex(checked(PyUnicode_EncodeFSDefault(joined_parts(parts).ptr())));
    nb::object marker = checked(PyUnicode_Concat(checked(PyUnicode_Substring(hash.ptr(), 0, 16)).ptr(),
                                                 rt::literal_str("~").ptr()));
    std::stable_sort(cuts.begin(), cuts.end(), [](const Cut &a, const Cut &b) { return a.size > b.size; });
    size_t excess = total + marker_size - limit;
    for (const Cut &c : cuts) {
        if (excess == 0) break;
        nb::object tail = tail_within(part(c.index), c.size > excess ? c.size - excess : 0);
        excess -= std::min(excess, c.size - fs_size(tail));
        set_part(c.index, tail);
    }
    size_t first = cuts.front().index;
    set_part(first, checked(PyUnicode_Concat(marker.ptr(), part(first).ptr())));
    return joined_parts(out);
}

// os.path.join(directory, name).
nb::object path_join(nb::handle directory, nb::handle name) {
    if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '/') return nb::borrow(name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(directory.ptr());
    if (n > 0 && PyUnicode_READ_CHAR(directory.ptr(), n - 1) == '/')
        return checked(PyUnicode_Concat(directory.ptr(), name.ptr()));
    nb::object with_slash = checked(PyUnicode_Concat(directory.ptr(), rt::literal_str("/").ptr()));
    return checked(PyUnicode_Concat(with_slash.ptr(), name.ptr()));
}

std::string fs_bytes(nb::handle path) {
    nb::object b = checked(PyUnicode_EncodeFSDefault(path.ptr()));
    std::string s(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    if (s.find('\0') != std::string::npos) rt::raise_text(PyExc_ValueError, "embedded null byte");
    return s;
}

// Path components after lexical normalisation ("." dropped, ".." folded where it can be).
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (path[0] != '/') out.push_back(part);
        } else if (!part.empty() && part != ".") {
            out.push_back(part);
        }
        i = j + 1;
    }
    return out;
}

// True when `path` names an entry below `directory`, read lexically.
bool inside(const std::string &directory, const std::string &path) {
    if ((directory[0] == '/') != (path[0] == '/')) return false;
    std::vector<std::string> d = components(directory), p = components(path);
    if (p.size() <= d.size() || !std::equal(d.begin(), d.end(), p.begin())) return false;
    return p[d.size()] != "..";
}

// ---------------------------------------------------------------------------------------
// Writing.

struct IoError {
    int err = 0;
    std::string first, second;  // the path(s) the failing call was given
    bool two = false;
};

[[noreturn]] void raise_io(const IoError &e) {
    nb::object a = checked(PyUnicode_DecodeFSDefaultAndSize(e.first.data(), static_cast<Py_ssize_t>(e.first.size())));
    errno = e.err;
    if (e.two) {
        nb::object b =
            checked(PyUnicode_DecodeFSDefaultAndSize(e.second.data(), static_cast<Py_ssize_t>(e.second.size())));
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
    } else {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, a.ptr());
    }
    throw nb::python_error();
}

// A result's content under a name no other save uses, until it is published under its
// result name; removed when the save fails.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    void own(std::string path) { path_ = std::move(path); }
    void published() { path_.clear(); }

private:
    std::string path_;
};

// Creates `path` (never one that exists) and writes `data` into it; no GIL held.
int write_new(const std::string &path, const std::string &data, TempFile &tmp) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    tmp.own(path);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) < 0 ? errno : 0;
}

bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Gives the written file `tmp` the name `final` unless that name exists (EEXIST then):
// a save never replaces another's file. Where the file system lacks the atomic way,
// a hard link does the same; without hard links, an empty file reserves the name and
// the content is renamed over that reservation, which is this save's own. No GIL held.
int publish(TempFile &tmp, const std::string &final) {
    const char *from = tmp.path().c_str();
#if defined(__linux__) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, final.c_str(), kRenameNoReplace) == 0) {
        tmp.published();
        return 0;
    }
    if (!unsupported(errno)) return errno;
#endif
    if (::link(from, final.c_str()) == 0) {
        ::unlink(from);
        tmp.published();
        return 0;
    }
    if (!unsupported(errno) && errno != EPERM) return errno;
    int fd = ::open(final.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
    if (::rename(from, final.c_str()) == 0) {
        tmp.published();
        return 0;
    }
    int err = errno;
    ::unlink(final.c_str());
    return err;
}

// A temporary name beside `final`, of this process, handler and save alone.
std::string temp_path(Handler &h, const std::string &final) {
    FileNames &n = h.file_names;
    if (n.token.empty()) {
        std::random_device random;
        char buf[17];
        std::snprintf(buf, sizeof buf, "%08x%08x", random(), random());
        n.token = buf;
    }
    char name[96];
    std::snprintf(name, sizeof name, "partial-%ld-%s-%llu.tmp", static_cast<long>(::getpid()), n.token.c_str(),
                  ++n.temporaries);
    return final.substr(0, final.rfind('/') + 1) + name;
}

// The pattern's pieces and their texts with "-n" where the name ends: before the last
// "." of the last component's final text, so that ".json" stays the ending, else after it.
void add_suffix(std::vector<Piece> &pieces, nb::list &parts, unsigned long long n) {
    std::string suffix = "-" + std::to_string(n);
    if (pieces.empty() || pieces.back().field != Field::none) {
        pieces.push_back({Field::none, suffix});
        parts.append(nb::str(suffix.data(), suffix.size()));
        return;
    }
    std::string &text = pieces.back().text;
    size_t slash = text.rfind('/'), dot = text.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) text.insert(dot, suffix);
    else text += suffix;
    parts[parts.size() - 1] = nb::str(text.data(), text.size());
}

// Candidate names after the first choice was taken: after the suffix that last set this
// name apart, one step on, then in growing steps, so a long run of taken names costs few
// tries.
constexpr int kMostTaken = 48;
unsigned long long next_suffix(const FileNames &n, const std::string &first_choice, int taken) {
    unsigned long long start = (n.last_taken == first_choice ? n.last_suffix : 0) + 1;
    return start + (1ULL << (taken - 1)) - 1;
}

// The result's name with `suffix` (none when 0), shortened to `limit` bytes when set;
// null when it cannot be made that short.
nb::object result_name(std::vector<Piece> pieces, nb::handle parts, unsigned long long suffix, size_t limit) {
    nb::list named = nb::borrow<nb::list>(checked(PyList_GetSlice(parts.ptr(), 0, PY_SSIZE_T_MAX)));
    if (suffix) add_suffix(pieces, named, suffix);
    return limit ? shortened(pieces, named, limit) : joined_parts(named);
}

bool missing(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) < 0 && errno == ENOENT;
}

// Someone removed the output directory while results were coming: make it again rather
// than lose every result until it is back.
void remake_directory(nb::handle directory) {
    make_directory(directory);
    rt::root_logger().lazy(rt::WARNING,
                           [&] { return "Output directory was missing, made it again: " + rt::str(directory); });
}

// The longest file name the folder holding `path` takes, in encoded bytes.
size_t name_max(const std::string &path) {
    std::string folder = path.substr(0, path.rfind('/') + 1);
    long n = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return n > 4 ? static_cast<size_t>(n) : NAME_MAX;
}

nb::object text_form(nb::handle v) { return checked(PyObject_Str(v.ptr())); }

// The record as JSON text; when it cannot be encoded, the text-only form with the error.
std::string encode_record(nb::handle record, nb::handle timestamp, nb::handle service_id, nb::handle stream_key,
                          nb::handle result) {
    std::string out;
    nb::object error = attempt([&] { json_append(out, record, Layout::indented); });
    if (!error.is_valid()) return out;
    rt::root_logger().lazy(rt::ERROR, [&] { return joined("JSON serialization error: ", error); });
    nb::dict fallback;
    fallback["timestamp"] = timestamp;
    fallback["service_id"] = text_form(service_id);
    fallback["stream_key"] = text_form(stream_key);
    fallback["result"] = text_form(result);
    fallback["json_error"] = text_of(error);
    out.clear();
    json_append(out, fallback, Layout::indented);
    return out;
}

// The first stream-key candidate that is set, else the result's own `key` as it is.
nb::object stream_key_of(nb::handle result, nb::handle value) {
    if (!PyDict_Check(value.ptr())) rt::require_map(value, "value");
    PyObject *info = dict_get(value, "stream_info");  // absent: no candidate; present: must be a map
    if (info && !PyDict_Check(info)) rt::require_map(info, "stream_info");
    auto candidate = [](PyObject *map, const char *key) -> PyObject * {
        PyObject *v = map ? dict_get(map, key) : nullptr;
        return v && rt::truthy(v) ? v : nullptr;
    };
    if (PyObject *v = candidate(info, "stream_key")) return nb::borrow(v);
    for (const char *key : {"stream_key", "camera_id", "stream_id", "source_id", "key"})
        if (PyObject *v = candidate(value.ptr(), key)) return nb::borrow(v);
    PyObject *own = dict_get(result, "key");
    return nb::borrow(own ? own : Py_None);
}

nb::object record_of(nb::handle timestamp, nb::handle service_id, nb::handle stream_key, nb::handle result) {
    nb::dict record;
    record["timestamp"] = timestamp;
    record["service_id"] = service_id;
    record["stream_key"] = stream_key;
    record["result"] = result;
    return record;
}

// Writes one result file; answers the record it holds.
nb::object save(Handler &h, nb::handle result, nb::handle file_config) {
    PyObject *value = dict_get(result, "value");
    if (!value) {
        PyErr_SetObject(PyExc_KeyError, rt::literal_str("value").ptr());
        throw nb::python_error();
    }
    nb::object stream_key = stream_key_of(result, value);
    nb::object timestamp = timestamp_text(local_now());
    PyObject *frame = dict_get(result, "frame_number");
    nb::object frame_number = frame ? nb::borrow(frame) : nb::int_(h.file_counter);

    nb::object directory = file_config.attr("directory");
    rt::require_text(directory, "directory");
    std::vector<Piece> pieces = parse_pattern(file_config.attr("filename_pattern"));
    nb::list parts = name_parts(pieces, frame_number, stream_key, timestamp);
    std::string dir_bytes = fs_bytes(directory), final_bytes;
    auto place = [&](nb::handle name) {
        nb::object final_path = path_join(directory, name);
        final_bytes = fs_bytes(final_path);
        if (inside(dir_bytes, final_bytes)) return;
        nb::object message = checked(PyUnicode_FromFormat("Result file path leaves the output directory: %R",
                                                          final_path.ptr()));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    };
    place(joined_parts(parts));
    const std::string first_choice = final_bytes;
    nb::object record = record_of(timestamp, h.service_id, stream_key, result);
    std::string data = encode_record(record, timestamp, h.service_id, stream_key, result);
    TempFile tmp;
    for (int tries = 1, remade = 0;; ++tries) {
        std::string path = temp_path(h, final_bytes);
        int err;
        {
            nb::gil_scoped_release unlocked;
            err = write_new(path, data, tmp);
        }
        if (!err) break;
        const bool opening = tmp.path().empty();
        if (opening && err == EEXIST && tries < 8) continue;  // another program's file: take the next name
        if (opening && err == ENOENT && !remade && missing(dir_bytes)) {
            remade = 1;
            remake_directory(directory);
            continue;
        }
        raise_io({err, path, final_bytes, true});
    }
    unsigned long long suffix = 0;
    size_t limit = 0;  // set once the folder refused the name's length
    for (int taken = 0;;) {
        int err;
        {
            nb::gil_scoped_release unlocked;
            err = publish(tmp, final_bytes);
        }
        if (!err) break;
        if (err == EEXIST && taken < kMostTaken) suffix = next_suffix(h.file_names, first_choice, ++taken);
        else if (err == ENAMETOOLONG && !limit) limit = name_max(final_bytes);
        else raise_io({err, tmp.path(), final_bytes, true});
        nb::object name = result_name(pieces, parts, suffix, limit);
        if (!name.is_valid()) raise_io({err, tmp.path(), final_bytes, true});
        place(name);
    }
    if (suffix) h.file_names.last_taken = first_choice, h.file_names.last_suffix = suffix;
    h.file_counter += 1;
    if (h.file_counter % 10 == 0 && !attr_or_none(file_config, "max_files").is_none()) cleanup_old_files(h);
    return record;
}

// The record goes to the picker only once its file is safely written; a failing picker
// is counted but costs no result file.
void hand_off(Handler &h, nb::handle record) {
    nb::object error = attempt([&] { send_file_to_api(h, record); });
    if (!error.is_valid()) return;
    rt::root_logger().lazy(rt::ERROR, [&] { return joined("Event picker hand-off failed: ", error); });
    count_failure(h, text_of(error));
}

// ---------------------------------------------------------------------------------------
// Retention.

struct Entry {
    std::string name;
    double ctime;
};

// What a piece of a retention pattern stands for: its own text, a field's value (any
// text without "/"), or the "-n" that sets a taken name apart (or nothing).
enum class Slot { text, field, suffix };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a file name fits the pattern.
bool matches(const std::vector<std::string> &literals, const std::vector<Slot> &slots, std::string_view name) {
    const size_t t = literals.size(), n = name.size();
    // ok[i][j]: pieces i.. match name[j..].
    std::vector<std::vector<char>> ok(t + 1, std::vector<char>(n + 1, 0));
    ok[t][n] = 1;
    for (size_t i = t; i-- > 0;) {
        for (size_t j = n + 1; j-- > 0;) {
            switch (slots[i]) {
                case Slot::field: ok[i][j] = ok[i + 1][j] || (j < n && name[j] != '/' && ok[i][j + 1]); break;
                case Slot::suffix: {
                    bool fits = ok[i + 1][j];
                    if (j < n && name[j] == '-')
                        for (size_t k = j + 1; !fits && k < n && is_digit(name[k]); ++k) fits = ok[i + 1][k + 1];
                    ok[i][j] = fits;
                    break;
                }
                case Slot::text: {
                    const std::string &lit = literals[i];
                    ok[i][j] =
                        n - j >= lit.size() && name.compare(j, lit.size(), lit) == 0 && ok[i + 1][j + lit.size()];
                    break;
                }
            }
        }
    }
    return ok[0][0];
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Retention {
    std::vector<std::string> literals;
    std::vector<Slot> slots;
    // A pattern with a folder part, or one whose names do not end in ".json", names no
    // file here that this handler wrote: it matches nothing.
    bool matches_nothing = false;

    void add(Slot slot, std::string text = {}) {
        literals.push_back(std::move(text));
        slots.push_back(slot);
    }
};

Retention retention_of(nb::handle pattern) {
    Retention r;
    std::vector<Piece> pieces = parse_pattern(pattern);
    r.matches_nothing = pieces.empty() || pieces.back().field != Field::none || !ends_with(pieces.back().text, ".json");
    if (r.matches_nothing) return r;
    // A taken name gets its "-n" just before the ".json".
    std::string &last = pieces.back().text;
    last.resize(last.size() - 5);
    for (Piece &p : pieces) {
        if (p.field != Field::none) {
            r.add(Slot::field);
            continue;
        }
        if (p.text.find('/') != std::string::npos) r.matches_nothing = true;
        r.add(Slot::text, fs_bytes(nb::str(p.text.data(), p.text.size())));
    }
    r.add(Slot::suffix);
    r.add(Slot::text, ".json");
    return r;
}

struct Removal {
    std::string path;
    int err;
};

// Lists, orders and deletes without the GIL; the outcome is logged afterwards.
IoError prune(const std::string &dir, const Retention &r, long long max_files, std::vector<Removal> &done) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return {errno, dir};
    std::vector<Entry> entries;
    std::string base = ends_with(dir, "/") ? dir : dir + "/";
    while (dirent *e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (!ends_with(name, ".json") || r.matches_nothing || !matches(r.literals, r.slots, name)) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            IoError err{errno, base + e->d_name};
            ::closedir(d);
            return err;
        }
        if (!S_ISREG(st.st_mode)) continue;
        entries.push_back({std::string(name), static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec * 1e-9});
    }
    ::closedir(d);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.ctime < b.ctime; });
    for (size_t i = 0; entries.size() - i > static_cast<size_t>(max_files); ++i) {
        std::string path = base + entries[i].name;
        int err = ::unlink(path.c_str()) < 0 ? errno : 0;
        done.push_back({std::move(path), err});
    }
    return {};
}

nb::object decoded(const std::string &bytes) {
    return checked(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace

void make_directory(nb::handle directory) {
    rt::cached_import("os").attr("makedirs")(directory, "exist_ok"_a = true);
}

LocalNow local_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm;
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(ts.tv_nsec / 1000)};
}

void save_result_to_file(Handler &h, nb::handle result, bool send_to_api) {
    rt::require_map(result, "result");
    nb::object file_config = attr_or_none(h.output_config, "file_config");
    if (file_config.is_none()) return;
    nb::object record;
    try {
        record = save(h, result, file_config);
    } catch (...) {
        nb::object e = rt::current_exception_object();
        if (!rt::is_ordinary(e)) throw;
        const rt::Logger &log = rt::root_logger();
        log.lazy(rt::ERROR, [&] { return joined("Failed to save result to file: ", e); });
        log.log_exc(rt::ERROR, "File save error details:", e);
        throw;
    }
    if (send_to_api) hand_off(h, record);
}

nb::object send_file_to_api(Handler &h, nb::handle frame_json) {
    auto unreadable = [](const char *what) { rt::raise_text(PyExc_ValueError, std::string("Unreadable result record: ") + what); };
    auto link = [&](PyObject *map, const char *key) {
        if (!map || !PyDict_Check(map)) unreadable(key);
        PyObject *v = dict_get(map, key);
        if (!v || v == Py_None) unreadable(key);
        return v;
    };
    PyObject *apps = link(link(link(frame_json.ptr(), "result"), "value"), "agg_apps");
    if (!PyList_Check(apps) || PyList_GET_SIZE(apps) == 0) unreadable("agg_apps");
    PyObject *summary = link(PyList_GET_ITEM(apps, 0), "agg_summary");
    Py_ssize_t pos = 0;
    PyObject *first = nullptr, *ignored;
    if (!PyDict_Check(summary) || !PyDict_Next(summary, &pos, &first, &ignored)) unreadable("agg_summary");
    nb::object frame_id;
    if (PyLong_Check(first) && !PyBool_Check(first)) {
        frame_id = nb::borrow(first);
    } else if (PyUnicode_Check(first)) {
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(first, &n);
        if (!s) throw nb::python_error();
        std::string_view t(s, static_cast<size_t>(n));
        size_t digits = t.substr(0, 1) == "-" ? 1 : 0;
        if (t.size() <= digits || t.find_first_not_of("0123456789", digits) != std::string_view::npos)
            unreadable("frame id");
        frame_id = checked(PyLong_FromString(s, nullptr, 10));
    } else {
        unreadable("frame id");
    }
    if (h.json_event_picker.is_none()) rt::raise_text(PyExc_RuntimeError, "No event picker");
    return h.json_event_picker.attr("process")(frame_id, frame_json);
}

void cleanup_old_files(Handler &h) {
    const rt::Logger &log = rt::root_logger();
    std::vector<Removal> done;
    nb::object error = attempt([&] {
        nb::object file_config = h.output_config.attr("file_config");
        nb::object directory = file_config.attr("directory");
        nb::object max_files = file_config.attr("max_files");
        long long limit = PyLong_AsLongLong(max_files.ptr());
        if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
        rt::require_text(directory, "directory");
        Retention r = retention_of(file_config.attr("filename_pattern"));
        std::string dir = fs_bytes(directory);
        IoError io;
        {
            nb::gil_scoped_release unlocked;
            io = prune(dir, r, std::max(limit, 0LL), done);
        }
        for (const Removal &d : done) {
            if (!d.err) {
                log.lazy(rt::DEBUG, [&] { return "Removed old result file: " + rt::str(decoded(d.path)); });
                continue;
            }
            nb::object e = attempt([&] { raise_io({d.err, d.path}); });
            log.lazy(rt::WARNING, [&] { return "Failed to remove old file " + rt::str(decoded(d.path)) + ": " + rt::str(e); });
        }
        if (io.err) raise_io(io);
    });
    if (error.is_valid()) log.lazy(rt::WARNING, [&] { return joined("Error during file cleanup: ", error); });
}

}  // namespace taloma::sink
