// Per-stream LRU cache of model results keyed by input hash.
//
// Every frame of every stream goes through here, so the tables are native: streams and
// entries live in open-addressing indexes keyed by exact `str` objects (their cached
// hash, then a length/kind/memcmp compare), and each stream keeps its entries in an
// intrusive doubly-linked list in last-use order. Values are held by reference and
// handed back as the very objects stored. No operation releases the GIL, and values
// dropped by an operation are released only after the tables are consistent again, so
// a finaliser that calls back into the cache sees a whole structure.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;

namespace {

inline bool str_equal(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

inline Py_hash_t str_hash(PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw nb::python_error();  // legacy strings before 3.12
#endif
    Py_hash_t h = PyObject_Hash(s);  // cached inside the str after the first call
    if (h == -1) throw nb::python_error();
    return h;
}

// Open-addressing index from (str key, hash) to a slot number owned by the caller.
// Linear probing with backward-shift deletion: no tombstones, lookups stay short.
class Index {
public:
    static constexpr int32_t kEmpty = -1;

    template <class KeyAt>
    int32_t find(PyObject *key, Py_hash_t hash, KeyAt key_at) const {
        if (slots_.empty()) return kEmpty;
        uint32_t h = static_cast<uint32_t>(hash);
        for (size_t i = mix(h) & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.idx == kEmpty) return kEmpty;
            if (s.hash == h && str_equal(key_at(s.idx), key)) return s.idx;
        }
    }

    void insert(int32_t idx, Py_hash_t hash) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        uint32_t h = static_cast<uint32_t>(hash);
        size_t i = mix(h) & mask_;
        while (slots_[i].idx != kEmpty) i = (i + 1) & mask_;
        slots_[i] = Slot{idx, h};
        ++size_;
    }

    void erase(int32_t idx, Py_hash_t hash) {
        uint32_t h = static_cast<uint32_t>(hash);
        size_t i = mix(h) & mask_;
        while (slots_[i].idx != idx) i = (i + 1) & mask_;
        // Pull later members of the probe run back into the hole.
        size_t hole = i;
        for (size_t j = (i + 1) & mask_; slots_[j].idx != kEmpty; j = (j + 1) & mask_) {
            size_t home = mix(slots_[j].hash) & mask_;
            bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{kEmpty, 0};
        --size_;
    }

    void clear() {
        slots_.clear();
        mask_ = 0;
        size_ = 0;
    }

private:
    struct Slot {
        int32_t idx = kEmpty;
        uint32_t hash = 0;
    };

    static size_t mix(uint32_t h) { return (h ^ (h >> 15)) * 0x2c1b3c6dU >> 3; }

    void grow() {
        size_t cap = slots_.empty() ? 8 : slots_.size() * 2;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (const Slot &s : old) {
            if (s.idx == kEmpty) continue;
            size_t i = mix(s.hash) & mask_;
            while (slots_[i].idx != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

// Values dropped during an operation, released once the tables are consistent.
// Inline room for the usual case (one replaced value, or one evicted entry).
class Releaser {
public:
    Releaser() = default;
    Releaser(const Releaser &) = delete;
    Releaser &operator=(const Releaser &) = delete;
    void add(PyObject *o) {
        if (n_ < kInline) inline_[n_++] = o; else more_.push_back(o);
    }
    ~Releaser() {
        for (size_t i = 0; i < n_; ++i) Py_DECREF(inline_[i]);
        for (PyObject *o : more_) Py_DECREF(o);
    }

private:
    static constexpr size_t kInline = 4;
    PyObject *inline_[kInline];
    size_t n_ = 0;
    std::vector<PyObject *> more_;
};

// One stream's entries, least recently used at the head.
class Stream {
public:
    struct Node {
        PyObject *key;
        PyObject *value;
        Py_hash_t hash;
        int32_t prev, next;
    };

    int32_t find(PyObject *key, Py_hash_t hash) const {
        return index_.find(key, hash, [this](int32_t i) { return nodes_[i].key; });
    }

    PyObject *touch(int32_t i) {
        move_to_back(i);
        return nodes_[i].value;
    }

    // Steals nothing: takes new references to key and value.
    void replace(int32_t i, PyObject *value, Releaser &rel) {
        Node &n = nodes_[i];
        Py_INCREF(value);
        rel.add(n.value);
        n.value = value;
        move_to_back(i);
    }

    void append(PyObject *key, Py_hash_t hash, PyObject *value) {
        int32_t i;
        if (!free_.empty()) {
            i = free_.back();
            free_.pop_back();
        } else {
            i = static_cast<int32_t>(nodes_.size());
            nodes_.push_back(Node{});
        }
        Py_INCREF(key);
        Py_INCREF(value);
        nodes_[i] = Node{key, value, hash, tail_, -1};
        if (tail_ >= 0) nodes_[tail_].next = i; else head_ = i;
        tail_ = i;
        index_.insert(i, hash);
        ++count_;
    }

    void pop_front(Releaser &rel) {
        int32_t i = head_;
        Node &n = nodes_[i];
        index_.erase(i, n.hash);
        unlink(i);
        rel.add(n.key);
        rel.add(n.value);
        n.key = n.value = nullptr;
        free_.push_back(i);
        --count_;
    }

    size_t size() const { return count_; }

    template <class F>
    void each(F f) const {
        for (int32_t i = head_; i >= 0; i = nodes_[i].next) f(nodes_[i]);
    }

    void release_all(Releaser &rel) {
        for (int32_t i = head_; i >= 0; i = nodes_[i].next) {
            rel.add(nodes_[i].key);
            rel.add(nodes_[i].value);
        }
        nodes_.clear();
        free_.clear();
        index_.clear();
        head_ = tail_ = -1;
        count_ = 0;
    }

private:
    void unlink(int32_t i) {
        Node &n = nodes_[i];
        if (n.prev >= 0) nodes_[n.prev].next = n.next; else head_ = n.next;
        if (n.next >= 0) nodes_[n.next].prev = n.prev; else tail_ = n.prev;
        n.prev = n.next = -1;
    }

    void move_to_back(int32_t i) {
        if (i == tail_) return;
        unlink(i);
        Node &n = nodes_[i];
        n.prev = tail_;
        nodes_[tail_].next = i;
        tail_ = i;
    }

    std::vector<Node> nodes_;
    std::vector<int32_t> free_;
    Index index_;
    int32_t head_ = -1, tail_ = -1;
    size_t count_ = 0;
};

PyObject *default_stream_key() {
    static PyObject *k = [] {
        PyObject *s = PyUnicode_InternFromString("default_stream_key");
        if (!s) throw nb::python_error();
        return s;
    }();
    return k;
}

class CacheManager {
public:
    explicit CacheManager(nb::handle max_cache_size) { set_max(max_cache_size); }
    ~CacheManager() { clear_all(); }
    CacheManager(const CacheManager &) = delete;
    CacheManager &operator=(const CacheManager &) = delete;

    nb::object get(nb::handle input_hash, nb::handle stream_key) {
        rt::require_text(input_hash, "input_hash");
        PyObject *key = stream_name(stream_key);
        Stream *s = find_stream(key, str_hash(key));
        if (!s) return nb::none();
        int32_t i = s->find(input_hash.ptr(), str_hash(input_hash.ptr()));
        if (i < 0) return nb::none();
        return nb::borrow(s->touch(i));
    }

    void set(nb::handle input_hash, nb::handle value, nb::handle stream_key) {
        rt::require_text(input_hash, "input_hash");
        rt::require_map(value, "value");
        PyObject *key = stream_name(stream_key);
        Py_hash_t key_hash = str_hash(key);
        Py_hash_t hash = str_hash(input_hash.ptr());
        Releaser rel;  // declared first: released after every table is settled
        Stream *s = find_stream(key, key_hash);
        if (!s) s = add_stream(key, key_hash);
        int32_t i = s->find(input_hash.ptr(), hash);
        if (i >= 0) {
            s->replace(i, value.ptr(), rel);
            return;
        }
        s->append(input_hash.ptr(), hash, value.ptr());
        while (s->size() > max_) s->pop_front(rel);
    }

    void clear(nb::handle stream_key) {
        PyObject *key = stream_name(stream_key);
        Py_hash_t key_hash = str_hash(key);
        int32_t i = streams_index_.find(key, key_hash, [this](int32_t j) { return streams_[j].key; });
        if (i < 0) return;
        Releaser rel;
        StreamSlot &slot = streams_[i];
        streams_index_.erase(i, key_hash);
        slot.stream->release_all(rel);
        rel.add(slot.key);
        slot.key = nullptr;
        slot.stream.reset();
        free_streams_.push_back(i);
        std::erase(stream_order_, i);
    }

    // `cache` as Python sees it: {stream key: {input hash: value}}, each inner map in
    // last-use order (least recent first). The maps are built on read; the values are
    // the cached objects themselves.
    nb::dict cache_view() const {
        // Take references first: building the dicts may run a collection whose
        // finalisers call back into this cache.
        std::vector<std::pair<nb::object, std::vector<std::pair<nb::object, nb::object>>>> snap;
        snap.reserve(stream_order_.size());
        for (int32_t i : stream_order_) {
            const StreamSlot &slot = streams_[i];
            if (!slot.stream) continue;
            std::vector<std::pair<nb::object, nb::object>> entries;
            entries.reserve(slot.stream->size());
            slot.stream->each([&](const Stream::Node &n) {
                entries.emplace_back(nb::borrow(n.key), nb::borrow(n.value));
            });
            snap.emplace_back(nb::borrow(slot.key), std::move(entries));
        }
        nb::dict out;
        for (auto &[k, entries] : snap) {
            nb::dict inner;
            for (auto &[h, v] : entries) inner[h] = v;
            out[k] = inner;
        }
        return out;
    }

    // Replaces every stream by the given {stream key: {input hash: map}}, entries taken
    // in the given order as least recent first.
    void set_cache(nb::handle value) {
        rt::require_map(value, "cache");
        for (auto [k, inner] : nb::borrow<nb::dict>(value)) {
            rt::require_text(k, "cache key");
            rt::require_map(inner, "cache entry list");
            for (auto [h, v] : nb::borrow<nb::dict>(inner)) {
                rt::require_text(h, "input_hash");
                rt::require_map(v, "value");
            }
        }
        nb::dict copy = nb::steal<nb::dict>(PyDict_Copy(value.ptr()));
        if (!copy.is_valid()) throw nb::python_error();  // input stays as given
        clear_all();
        for (auto [k, inner] : copy) {
            Py_hash_t kh = str_hash(k.ptr());
            Stream *s = find_stream(k.ptr(), kh);
            if (!s) s = add_stream(k.ptr(), kh);
            for (auto [h, v] : nb::borrow<nb::dict>(inner)) {
                Py_hash_t hh = str_hash(h.ptr());
                int32_t i = s->find(h.ptr(), hh);
                Releaser rel;
                if (i >= 0) s->replace(i, v.ptr(), rel); else s->append(h.ptr(), hh, v.ptr());
            }
        }
    }

    nb::object max_cache_size() const { return nb::int_(static_cast<long long>(max_)); }

    void set_max(nb::handle v) {
        rt::require_int(v, "max_cache_size");
        long long n = PyLong_AsLongLong(v.ptr());
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            // Larger than any count the cache could ever hold: keep everything.
            if (PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_GT) == 1) {
                max_ = SIZE_MAX;
                return;
            }
            throw nb::value_error("max_cache_size must not be negative");
        }
        if (n < 0) throw nb::value_error("max_cache_size must not be negative");
        max_ = static_cast<size_t>(n);
    }

    int traverse(visitproc visit, void *arg) const {
        for (const StreamSlot &slot : streams_) {
            if (!slot.stream) continue;
            int r = 0;
            slot.stream->each([&](const Stream::Node &n) {
                if (!r) r = visit(n.value, arg);
            });
            if (r) return r;
        }
        return 0;
    }

    void clear_all() {
        Releaser rel;
        for (StreamSlot &slot : streams_) {
            if (!slot.stream) continue;
            slot.stream->release_all(rel);
            rel.add(slot.key);
        }
        // Moved out so that finalisers run against an empty cache.
        std::vector<StreamSlot> gone = std::move(streams_);
        streams_.clear();
        free_streams_.clear();
        stream_order_.clear();
        streams_index_.clear();
        last_ = -1;
    }

private:
    struct StreamSlot {
        PyObject *key = nullptr;
        std::unique_ptr<Stream> stream;
    };

    static PyObject *stream_name(nb::handle stream_key) {
        if (stream_key.is_none()) return default_stream_key();
        rt::optional_text(stream_key, "stream_key");
        if (PyUnicode_GET_LENGTH(stream_key.ptr()) == 0) return default_stream_key();
        return stream_key.ptr();
    }

    Stream *find_stream(PyObject *key, Py_hash_t hash) {
        // One-entry memo: consecutive calls mostly hit the same stream.
        if (last_ >= 0 && streams_[last_].key && str_equal(streams_[last_].key, key)) return streams_[last_].stream.get();
        int32_t i = streams_index_.find(key, hash, [this](int32_t j) { return streams_[j].key; });
        if (i < 0) return nullptr;
        last_ = i;
        return streams_[i].stream.get();
    }

    Stream *add_stream(PyObject *key, Py_hash_t hash) {
        int32_t i;
        if (!free_streams_.empty()) {
            i = free_streams_.back();
            free_streams_.pop_back();
        } else {
            i = static_cast<int32_t>(streams_.size());
            streams_.emplace_back();
        }
        Py_INCREF(key);
        streams_[i].key = key;
        streams_[i].stream = std::make_unique<Stream>();
        streams_index_.insert(i, hash);
        stream_order_.push_back(i);
        last_ = i;
        return streams_[i].stream.get();
    }

    std::vector<StreamSlot> streams_;
    std::vector<int32_t> free_streams_;
    std::vector<int32_t> stream_order_;  // creation order, for the `cache` view
    Index streams_index_;
    int32_t last_ = -1;
    size_t max_ = 5;
};

// The three hot operations are bound as plain fast-call methods: the cache is on every
// frame's road, and generic overload dispatch would cost more than the work.
const rt::FastParams *get_params, *set_params, *clear_params;

CacheManager &self_of(PyObject *self) {
    if (!nb::inst_ready(self)) rt::raise_text(PyExc_TypeError, "CacheManager is not initialised");
    return *nb::inst_ptr<CacheManager>(self);
}

PyObject *fast_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return rt::fast_call([&] {
        PyObject *a[2];
        get_params->bind(args, nargs, kwnames, a);
        return self_of(self).get(a[0], a[1] ? a[1] : Py_None);
    });
}

PyObject *fast_set(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return rt::fast_call([&] {
        PyObject *a[3];
        set_params->bind(args, nargs, kwnames, a);
        self_of(self).set(a[0], a[1], a[2] ? a[2] : Py_None);
        return nb::none();
    });
}

PyObject *fast_clear(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return rt::fast_call([&] {
        PyObject *a[1];
        clear_params->bind(args, nargs, kwnames, a);
        self_of(self).clear(a[0] ? a[0] : Py_None);
        return nb::none();
    });
}

PyMethodDef fast_methods[] = {
    {"get_cached_result", (PyCFunction) (void (*)(void)) fast_get, METH_FASTCALL | METH_KEYWORDS,
     "get_cached_result(input_hash, stream_key=None)\n--\n\nThe value cached under input_hash in the "
     "stream (None or \"\" meaning \"default_stream_key\"), made most recently used; None on a miss."},
    {"set_cached_result", (PyCFunction) (void (*)(void)) fast_set, METH_FASTCALL | METH_KEYWORDS,
     "set_cached_result(input_hash, value, stream_key=None)\n--\n\nStores value (a dict, kept as the same "
     "object) as the stream's most recent entry, evicting the least recent beyond max_cache_size."},
    {"clear_cache", (PyCFunction) (void (*)(void)) fast_clear, METH_FASTCALL | METH_KEYWORDS,
     "clear_cache(stream_key=None)\n--\n\nRemoves one stream's entries."},
};

}  // namespace

TALOMA_MODULE(memo_store, m, "Result cache: a per-stream LRU cache of model results keyed by input hash.") {
    get_params = new rt::FastParams("CacheManager.get_cached_result", {"input_hash", "stream_key"}, 1);
    set_params = new rt::FastParams("CacheManager.set_cached_result", {"input_hash", "value", "stream_key"}, 2);
    clear_params = new rt::FastParams("CacheManager.clear_cache", {"stream_key"}, 0);

    auto cls = nb::class_<CacheManager>(m, "CacheManager",
                                        nb::type_slots(rt::gc_member_slots<CacheManager, &CacheManager::clear_all>))
        .def(nb::init<nb::handle>(), nb::arg("max_cache_size").none() = 5)
        .def_prop_rw("cache", &CacheManager::cache_view, &CacheManager::set_cache)
        .def_prop_rw("max_cache_size", &CacheManager::max_cache_size, &CacheManager::set_max);
    for (PyMethodDef &def : fast_methods) rt::add_method(cls, &def);
}
