// The native record machinery shared by the four configuration records.
#include "common.hpp"

#include <structmember.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <unordered_map>

namespace taloma::gateway {

// Defines Python types whose instances keep their fields in an array of object slots, along with
// the text, path and copying helpers they need. A RecordKind holds what differs between them:
// field names, defaults, argument binder and hooks. define_record fills it and creates the type,
// and must run before any record is made; kind_of later finds the kind from the type. Calls,
// __init__ and maps all end in fill, which stores the values and then runs post_init. Helpers
// report errors by throwing, and the functions Python calls must turn that into a Python error.
Enums enums;

// Gives a borrowed reference: v itself if it is already a member, else the member whose value
// equals v. A null result means no match and leaves no Python error set; other failures throw.
PyObject *EnumInfo::lookup(PyObject *v) const {
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(cls)) return v;
    PyObject *found = PyDict_GetItemWithError(by_value, v);
    if (found) return found;
    // The dict lookup returns null both for an absent key and for a failure, and only the error
    // indicator tells them apart. An unhashable v, such as a list, raises TypeError here.
    if (!PyErr_Occurred()) return nullptr;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();  // unhashable: compare one by one, as Enum does
    for (size_t i = 0; i < values.size(); ++i) {
        // values and members run in parallel, so the index of an equal value is also that of its
        // member.
        int eq = PyObject_RichCompareBool(values[i], v, Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return members[i];
    }
    return nullptr;
}

// Scans the known members by identity, which avoids an attribute lookup. Anything else is asked
// for its value attribute, and the error is thrown if it has none.
nb::object EnumInfo::value_of(PyObject *v) const {
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i] == v) return nb::borrow(values[i]);
    return nb::borrow(v).attr("value");
}

// ---------------------------------------------------------------------------------------
// Text helpers

bool is_text(PyObject *v) { return PyUnicode_Check(v); }

bool starts_with(PyObject *text_obj, const char *prefix) {
    if (!PyUnicode_Check(text_obj)) return false;
    // Direction -1 asks for a match at the start; +1 would test the end. The result is 1, 0, or -1
    // on error.
    Py_ssize_t r = PyUnicode_Tailmatch(text_obj, rt::literal_str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

namespace {
template <class Test>
bool every_char(PyObject *t, Test test) {
    // Characters are read at the string's own storage width, so t must be a str. An empty string
    // passes whatever the test is, which each caller has to allow for.
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!test(PyUnicode_READ(kind, data, i))) return false;
    return true;
}
}  // namespace

bool digits_only(PyObject *v) {
    // The length check is needed because every_char accepts empty text. The digit test follows
    // Unicode, as str.isdigit does, so it is not limited to 0 to 9.
    return PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) > 0 &&
           every_char(v, [](Py_UCS4 c) { return Py_UNICODE_ISDIGIT(c); });
}

// Empty text counts as blank. Unlike digits_only, this does no type check, so the caller must pass
// a str.
bool blank(PyObject *t) { return every_char(t, [](Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }); }

bool path_exists(PyObject *t) {
    PyObject *raw = PyUnicode_EncodeFSDefault(t);
    if (!raw) {
        PyErr_Clear();  // os.path.exists answers False for what cannot name a path
        return false;
    }
    nb::object owned = nb::steal(raw);
    const char *p = PyBytes_AS_STRING(raw);
    // stat stops at the first null byte, so a path with one inside would be tested under a
    // shortened name. For "a\0b" the C length is 1 but the bytes size is 3, and the answer is
    // false.
    if (std::char_traits<char>::length(p) != static_cast<size_t>(PyBytes_GET_SIZE(raw))) return false;
    struct stat st;
    int rc;
    {
        // A slow disk or network mount would otherwise hold up every Python thread. owned keeps
        // the bytes behind p alive, and no Python API may be used inside this block.
        nb::gil_scoped_release unlocked;
        rc = ::stat(p, &st);
    }
    // Any stat failure counts as absent, including a denied directory or a link whose target is
    // gone.
    return rc == 0;
}

nb::object stem_of_last_component(PyObject *path) {
    // For "cams/front.v2.mp4" the slash is at 4, so the name starts at 5; the last dot is at 13
    // and the result is "front.v2". ".env" stays whole because its only dot is at the start, and
    // "cams/" gives an empty string.
    Py_ssize_t n = PyUnicode_GET_LENGTH(path);
    Py_ssize_t slash = PyUnicode_FindChar(path, '/', 0, n, -1);
    if (slash == -2) throw nb::python_error();
    Py_ssize_t start = slash + 1;  // -1 + 1 when there is none
    Py_ssize_t dot = PyUnicode_FindChar(path, '.', start, n, -1);
    if (dot == -2) throw nb::python_error();
    Py_ssize_t end = n;
    // Leading dots of a name begin no extension.
    for (Py_ssize_t i = start; dot > start && i < dot; ++i)
        if (PyUnicode_READ_CHAR(path, i) != '.') {
            end = dot;
            break;
        }
    PyObject *s = PyUnicode_Substring(path, start, end);
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

bool compare_int(PyObject *a, long number, int op) {
    // Exact ints are compared natively. A bool, an int subclass or a float goes to the general
    // comparison below, as do == and !=.
    if (PyLong_CheckExact(a)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(a, &overflow);
        // -1 is both a real value and the error mark, so the error indicator decides.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // An int too large for long is clamped to the nearest limit, which keeps the ordering
        // right for every number strictly between LONG_MIN and LONG_MAX.
        if (overflow) v = overflow > 0 ? LONG_MAX : LONG_MIN;
        switch (op) {
            case Py_LT: return v < number;
            case Py_LE: return v <= number;
            case Py_GT: return v > number;
            case Py_GE: return v >= number;
            default: break;
        }
    }
    // Python's own rules apply here, so ordering text against the number throws the usual
    // TypeError.
    nb::object b = nb::steal(PyLong_FromLong(number));
    int r = PyObject_RichCompareBool(a, b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object text(const char *s) { return nb::borrow(rt::literal_str(s)); }

// An exact str is returned as the same object. A str subclass still goes through str(), so its own
// __str__ is honoured.
nb::object as_text(nb::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return nb::borrow(v);
    PyObject *s = PyObject_Str(v.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

nb::object join(std::initializer_list<nb::handle> parts) {
    // The first pass finds the total length and the widest character, because PyUnicode_New fixes
    // both and copying into too narrow a string fails. "cam" and "é" give size 4 and a Latin-1
    // maximum. Every part must be a str.
    Py_ssize_t size = 0;
    Py_UCS4 widest = 0;
    for (nb::handle p : parts) {
        size += PyUnicode_GET_LENGTH(p.ptr());
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(p.ptr()));
    }
    nb::object out = nb::steal(PyUnicode_New(size, widest));
    if (!out.is_valid()) throw nb::python_error();
    Py_ssize_t at = 0;
    for (nb::handle p : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
        if (PyUnicode_CopyCharacters(out.ptr(), at, p.ptr(), 0, n) < 0) throw nb::python_error();
        at += n;
    }
    return out;
}

void require_input_map(PyObject *data) {
    // Dict subclasses are accepted here, while plain_copy takes only exact dicts.
    if (!PyDict_Check(data)) rt::raise_text(PyExc_ValueError, "Input data must be a dictionary");
}

namespace {

bool is_atom(PyObject *v) {
    // These values are immutable, so a copy may share them. The exact checks shut out subclasses,
    // whose instances can carry state of their own; bool is tested separately because it is a
    // subclass of int.
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
}

struct NotPlain {};  // a value the native copy leaves to copy.deepcopy

using Memo = std::unordered_map<PyObject *, PyObject *>;

// copy.deepcopy of a tree of plain dicts and lists over atoms, with its memo: a shared
// or cyclic container is copied once. Deep trees go to copy.deepcopy, which reports
// them as Python does.
PyObject *plain_copy(PyObject *v, Memo &memo, int depth) {
    if (is_atom(v)) return Py_NewRef(v);
    // The memo owns no references. Its copies stay alive because each is held by its maker or by
    // its parent container until the whole copy is done.
    if (auto it = memo.find(v); it != memo.end()) return Py_NewRef(it->second);
    if (depth > 100) throw NotPlain{};
    if (PyList_CheckExact(v)) {
        nb::object out = nb::steal(PyList_New(0));
        if (!out.is_valid()) throw nb::python_error();
        // Entered before the items are copied, so a list that contains itself finds this copy and
        // does not recurse for ever.
        memo.emplace(v, out.ptr());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            nb::object item = nb::steal(plain_copy(PyList_GET_ITEM(v, i), memo, depth + 1));
            if (PyList_Append(out.ptr(), item.ptr()) < 0) throw nb::python_error();
        }
        return out.release().ptr();
    }
    if (PyDict_CheckExact(v)) {
        nb::object out = nb::steal(PyDict_New());
        if (!out.is_valid()) throw nb::python_error();
        memo.emplace(v, out.ptr());
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(v, &pos, &key, &value)) {
            // Keys are shared, not copied, so only atoms will do. A tuple key abandons the native
            // copy.
            if (!is_atom(key)) throw NotPlain{};
            nb::object item = nb::steal(plain_copy(value, memo, depth + 1));
            if (PyDict_SetItem(out.ptr(), key, item.ptr()) < 0) throw nb::python_error();
        }
        return out.release().ptr();
    }
    throw NotPlain{};
}

}  // namespace

nb::object deep_copy(PyObject *v) {
    if (is_atom(v)) return nb::borrow(v);
    try {
        // If NotPlain is thrown, the partial copy is released on the way out and copy.deepcopy
        // starts again from v, so the two never mix within one result.
        Memo memo;
        return nb::steal(plain_copy(v, memo, 0));
    } catch (NotPlain &) {
    }
    // The extra reference is never given back, so the cached function stays valid for the life of
    // the process.
    static PyObject *deepcopy = rt::cached_import("copy").attr("deepcopy").inc_ref().ptr();
    PyObject *r = PyObject_CallOneArg(deepcopy, v);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---------------------------------------------------------------------------------------
// Records

PyObject *field(PyObject *self, RecordKind &kind, int i) {
    // Returns a borrowed reference, good only while the record keeps that value. A slot is empty
    // after a bare __new__ or once the attribute has been deleted.
    PyObject *v = slot(self, i);
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", kind.name, kind.field_name(i));
        throw nb::python_error();
    }
    return v;
}

void set_field(PyObject *self, int i, PyObject *value) {
    // Takes over the caller's reference to value. The old value is released last because its
    // destructor may run Python code that reads this record, which must find the new value already
    // in place.
    PyObject *old = slot(self, i);
    slot(self, i) = value;
    Py_XDECREF(old);
}

nb::dict fields_as_map(PyObject *self, RecordKind &kind) {
    // Each field is copied with a memo of its own, so a list shared by two fields comes out as two
    // separate lists. An unset field throws.
    nb::dict out;
    for (int i = 0; i < kind.size(); ++i)
        if (PyDict_SetItem(out.ptr(), kind.interned[static_cast<size_t>(i)], deep_copy(field(self, kind, i)).ptr()) < 0)
            throw nb::python_error();
    return out;
}

namespace {

RecordKind *kind_of(PyTypeObject *type) {
    // The match is on the exact type. Most callers use the result without a null check, which
    // holds because these types do not allow subclassing.
    for (RecordKind *k : {&input_config, &file_output_config, &kafka_output_config, &output_config})
        if (k->type == type) return k;
    return nullptr;
}

// Stores the values (null: default) and runs the checks.
void fill(PyObject *self, RecordKind &kind, PyObject *const *values) {
    for (int i = 0; i < kind.size(); ++i) {
        // The default object itself is stored, so records share it until the field is replaced. A
        // required field has a null default, so its value must have been supplied before this
        // point.
        PyObject *v = values[i] ? values[i] : kind.defaults[static_cast<size_t>(i)];
        set_field(self, i, Py_NewRef(v));
    }
    // Runs after every slot is filled, so the check may read fields in any order. If it throws,
    // the values stay stored.
    kind.post_init(self);
}

PyObject *alloc(PyTypeObject *type) {
    // tp_alloc zeroes the slots, so set_field finds null as the old value in a new record, and it
    // takes a reference to the type that record_dealloc gives back.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) throw nb::python_error();
    return self;
}

PyObject *record_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return rt::fast_call([&] {
        RecordKind &kind = *kind_of(reinterpret_cast<PyTypeObject *>(type));
        // Starts as all nulls, and a null left after binding makes fill use the default. The
        // pointers are borrowed from the caller's arguments, which outlive this call.
        std::vector<PyObject *> values(static_cast<size_t>(kind.size()));
        kind.params->bind(args, PyVectorcall_NARGS(nargsf), kwnames, values.data());
        nb::object self = nb::steal(alloc(kind.type));
        fill(self.ptr(), kind, values.data());
        return self;
    });
}

PyObject *record_new(PyTypeObject *type, PyObject *, PyObject *) {
    // Fields come with __init__; a bare __new__ (as copy and pickle use) is empty.
    return type->tp_alloc(type, 0);
}

int record_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    try {
        RecordKind &kind = *kind_of(Py_TYPE(self));
        // Rebuilds the vectorcall layout so that the same binder serves both routes. The arguments
        // (1, b=2) give flat [1, 2], nargs 1 and kwnames ("b",).
        std::vector<PyObject *> flat;
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
        nb::object kwnames;
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
            kwnames = nb::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
            Py_ssize_t pos = 0, k = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                PyTuple_SET_ITEM(kwnames.ptr(), k++, Py_NewRef(key));
                flat.push_back(value);
            }
        }
        std::vector<PyObject *> values(static_cast<size_t>(kind.size()));
        kind.params->bind(flat.data(), nargs, kwnames.is_valid() ? kwnames.ptr() : nullptr, values.data());
        fill(self, kind, values.data());
        return 0;
    } catch (...) {
        // Python calls this slot from C, so no C++ exception may leave it.
        rt::set_python_error_from_current_exception();
        return -1;
    }
}

int record_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, and the collector must be told of
    // it to free cycles that run through the type.
    Py_VISIT(Py_TYPE(self));
    RecordKind *kind = kind_of(Py_TYPE(self));
    for (int i = 0; kind && i < kind->size(); ++i) Py_VISIT(slot(self, i));
    return 0;
}

int record_clear(PyObject *self) {
    RecordKind *kind = kind_of(Py_TYPE(self));
    // Py_CLEAR nulls the slot before releasing the value, so code run by that release cannot reach
    // a dead object through it.
    for (int i = 0; kind && i < kind->size(); ++i) Py_CLEAR(slot(self, i));
    return 0;
}

// Through the trashcan, as Python's containers: a long chain of records nested in
// records is released a bounded number of levels at a time.
void record_dealloc(PyObject *self) {
    // Kept in a local because self is gone after tp_free, while the type still has to be released
    // after that.
    PyTypeObject *type = Py_TYPE(self);
    // The collector must stop tracking the record before its fields are taken apart, or it could
    // visit it half destroyed.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, record_dealloc)
    if (reinterpret_cast<RecordObject *>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    record_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
    Py_TRASHCAN_END
}

PyObject *record_richcompare(PyObject *self, PyObject *other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    RecordKind &kind = *kind_of(Py_TYPE(self));
    bool equal = true;
    for (int i = 0; equal && i < kind.size(); ++i) {
        // Reads the slots directly because field() throws, and nothing here would catch it.
        PyObject *a = slot(self, i), *b = slot(other, i);
        if (!a || !b) {
            PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", kind.name, kind.field_name(i));
            return nullptr;
        }
        // Identical objects count as equal without being compared, so two records holding the same
        // NaN object are equal in that field.
        int r = PyObject_RichCompareBool(a, b, Py_EQ);
        if (r < 0) return nullptr;
        equal = r == 1;
    }
    // For != the test is turned round: unequal records give equal == false and (op == Py_EQ) ==
    // false, which match, so the result is True.
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

PyObject *record_repr(PyObject *self) {
    int busy = Py_ReprEnter(self);
    // A positive value means this record is already being printed further up, as when a list in
    // one of its fields contains it; "..." ends the recursion.
    if (busy != 0) return busy > 0 ? PyUnicode_FromString("...") : nullptr;
    PyObject *out = nullptr;
    try {
        RecordKind &kind = *kind_of(Py_TYPE(self));
        nb::object qualname = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self))).attr("__qualname__");
        std::string s = rt::str(qualname) + "(";
        for (int i = 0; i < kind.size(); ++i) {
            if (i) s += ", ";
            s += kind.field_name(i);
            s += "=";
            s += rt::repr(field(self, kind, i));
        }
        s += ")";
        out = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    } catch (...) {
        rt::set_python_error_from_current_exception();
    }
    // Reached on success and on error alike; without it the record would print as "..." from then
    // on.
    Py_ReprLeave(self);
    return out;
}

PyObject *record_post_init(PyObject *self, PyObject *) {
    return rt::fast_call([&] {
        kind_of(Py_TYPE(self))->post_init(self);
        return nb::none();
    });
}

PyObject *record_to_dict(PyObject *self, PyObject *) {
    return rt::fast_call([&] { return kind_of(Py_TYPE(self))->to_dict(self); });
}

PyObject *record_from_dict(PyObject *cls, PyObject *data) {
    return rt::fast_call([&] {
        return kind_of(reinterpret_cast<PyTypeObject *>(cls))->from_dict(data);
    });
}

PyObject *record_getstate(PyObject *self, PyObject *) {
    return rt::fast_call([&] {
        RecordKind &kind = *kind_of(Py_TYPE(self));
        // The names and the slot array share one order, so index i refers to the same field in
        // both.
        return nb::object(rt::record_state(kind.interned.data(), reinterpret_cast<RecordObject *>(self)->fields,
                                           kind.interned.size()));
    });
}

PyObject *record_setstate(PyObject *self, PyObject *state) {
    return rt::fast_call([&] {
        RecordKind &kind = *kind_of(Py_TYPE(self));
        std::vector<PyObject *> values(kind.interned.size());
        rt::read_record_state(state, kind.interned.data(), values.data(), values.size());
        // Fields missing from the state keep what they had. post_init is not run, so restored
        // values are taken as they stand.
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i]) set_field(self, static_cast<int>(i), Py_NewRef(values[i]));
        return nb::none();
    });
}

// Each entry finds its kind from the type, so one table serves all the records. __getstate__ and
// __setstate__ let copy and pickle carry the fields over to an instance made by a bare __new__.
PyMethodDef record_methods[] = {
    {"__post_init__", record_post_init, METH_NOARGS, "Checks and completes the record's fields."},
    {"to_dict", record_to_dict, METH_NOARGS, "The record as a new map of its fields."},
    {"from_dict", record_from_dict, METH_O | METH_CLASS, "A new record from a map of its fields."},
    {"__getstate__", record_getstate, METH_NOARGS, nullptr},
    {"__setstate__", record_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

nb::object build_record(RecordKind &kind, PyObject *const *values) {
    // self owns the record from the start, so it is released if post_init throws. values follows
    // field order, with null standing for the default.
    nb::object self = nb::steal(alloc(kind.type));
    fill(self.ptr(), kind, values);
    return self;
}

nb::object record_from_map(RecordKind &kind, PyObject *data, Converter convert) {
    require_input_map(data);
    const size_t n = static_cast<size_t>(kind.size());
    std::vector<PyObject *> values(n);
    Py_ssize_t found = 0;
    for (size_t i = 0; i < n; ++i) {
        // Borrowed from data; null means either an absent key or a failed lookup, which the next
        // line separates.
        values[i] = PyDict_GetItemWithError(data, kind.interned[i]);
        if (!values[i] && PyErr_Occurred()) throw nb::python_error();
        found += values[i] != nullptr;
    }
    // Owns any new objects the converter puts into values, which has only raw pointers, until
    // build_record has taken its own references.
    std::vector<nb::object> held;
    if (convert) convert(values, held);
    // Only known keys are counted, so a map of 3 entries with 2 known ones gives 2 against 3 and
    // is incomplete.
    bool complete = found == PyDict_GET_SIZE(data);
    for (size_t i = 0; complete && i < n; ++i) complete = values[i] || kind.defaults[i];
    if (!complete) {
        // An unknown or missing key: let the binder word the error as the call would.
        nb::object names = nb::steal(PyTuple_New(PyDict_GET_SIZE(data)));
        std::vector<PyObject *> flat;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(data, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", kind.name);
                throw nb::python_error();
            }
            PyTuple_SET_ITEM(names.ptr(), k++, Py_NewRef(key));
            flat.push_back(value);
        }
        std::vector<PyObject *> unused(n);
        // Called for its errors alone. If it accepts the keys, the record is still built from
        // values, since flat holds the entries before conversion.
        kind.params->bind(flat.data(), 0, names.ptr(), unused.data());
    }
    return build_record(kind, values.data());
}

void define_record(nb::module_ &m, RecordKind &kind, const char *name, const rt::FastParams *params,
                   std::vector<PyObject *> defaults, void (*post_init)(PyObject *),
                   nb::object (*to_dict)(PyObject *), nb::object (*from_dict)(PyObject *), const char *doc) {
    // Runs once for each kind: interned is appended to below, so a second run would double its
    // names. name, params and doc are stored as pointers and must stay valid as long as the type
    // does.
    kind.name = name;
    kind.params = params;
    kind.defaults = std::move(defaults);
    kind.post_init = post_init;
    kind.to_dict = to_dict;
    kind.from_dict = from_dict;
    kind.doc = doc;
    const int n = kind.size();
    // Room for n fields, the weak reference entry and the empty entry that ends the table, which
    // the trailing () zeroes.
    auto *members = new PyMemberDef[static_cast<size_t>(n) + 2]();  // kept for good, as the type
    for (int i = 0; i < n; ++i)
        members[i] = {kind.field_name(i), T_OBJECT_EX,
                      static_cast<Py_ssize_t>(offsetof(RecordObject, fields) + sizeof(PyObject *) * static_cast<size_t>(i)),
                      0, nullptr};
    // PyType_FromSpec reads this special name to learn where the weak reference list lies; it does
    // not become an attribute of the records.
    members[n] = {"__weaklistoffset__", T_PYSSIZET, offsetof(RecordObject, weakrefs), READONLY, nullptr};
    // Records compare by value and their fields can be assigned, so a hash could change while one
    // is a dict key; hashing is therefore refused.
    PyType_Slot slots[] = {{Py_tp_new, (void *) record_new},
                           {Py_tp_init, (void *) record_init},
                           {Py_tp_dealloc, (void *) record_dealloc},
                           {Py_tp_traverse, (void *) record_traverse},
                           {Py_tp_clear, (void *) record_clear},
                           {Py_tp_richcompare, (void *) record_richcompare},
                           {Py_tp_hash, (void *) PyObject_HashNotImplemented},
                           {Py_tp_repr, (void *) record_repr},
                           {Py_tp_members, members},
                           {Py_tp_methods, record_methods},
                           {Py_tp_doc, (void *) kind.doc},
                           {0, nullptr}};
    std::string qualified = std::string(kModuleName) + "." + kind.name;
    char *spec_name = new char[qualified.size() + 1];  // the type keeps pointing at it
    std::char_traits<char>::copy(spec_name, qualified.c_str(), qualified.size() + 1);
    // The size grows with the field count: three fields take 24 bytes after the header part on a
    // 64-bit platform. Leaving out Py_TPFLAGS_BASETYPE forbids subclasses, on which the exact
    // match in kind_of relies.
    PyType_Spec spec = {spec_name, static_cast<int>(offsetof(RecordObject, fields) + sizeof(PyObject *) * static_cast<size_t>(n)),
                        0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type) throw nb::python_error();
    kind.type = reinterpret_cast<PyTypeObject *>(type);
    // From here on, calling the type goes straight to record_vectorcall, not through tp_new and
    // tp_init.
    kind.type->tp_vectorcall = record_vectorcall;
    // Must follow slot order, because copying to and from maps and the pickled state all pair a
    // name with a slot by index.
    for (int i = 0; i < n; ++i) kind.interned.push_back(rt::literal_str(kind.field_name(i)).ptr());
    m.attr(kind.name) = nb::handle(type);  // the module holds it; the kind keeps it for good too
}

}  // namespace taloma::gateway
