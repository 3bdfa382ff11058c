// Python bindings of the namespaces area (vexo_lanthor._native.namespaces): the kept copies of namespaces
// (modules' dicts, classes' own dicts, plain dicts) that a sweep before a script takes and compares after it,
// reused from one sweep to the next where the interpreter proves the namespace unchanged since.
//
// The proof is a dict watcher (the interpreter's own hook, called on every change of a watched dict: an
// entry added, rebound or removed, the dict cleared, cloned or freed). A copy is taken with its dict watched
// and is "clean"; the first event of that dict makes it dirty for good. So a clean copy holds, key for key
// and in the same order, the very objects its dict holds now, and a sweep may take it for a new copy, and
// take the dict for unchanged against it, without reading a single entry. A dirty copy is never trusted:
// the dict is copied or compared entry by entry as the plain path does.
//
// Where no watcher can be had (every slot taken), every copy is a new one and every comparison entry by
// entry: the plain path.
#include "registry.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;

namespace vexo::namespaces {
namespace {

struct Kept {
    PyObject* copy = nullptr;  // strong; null while being taken
    bool dirty = false;
};

// By the dict's address. Never freed: the interpreter may send events while it is being finalised, after
// which the copies' values must not be released from a static destructor.
std::unordered_map<PyObject*, Kept>& kept_copies() {
    static auto* kept = new std::unordered_map<PyObject*, Kept>();
    return *kept;
}

// The changeable classes among the values of a kept copy, by the copy (held strongly). A copy is a
// snapshot nobody writes into, so what it binds never changes: a copy handed out again (its namespace
// proven unchanged) is not read again. Entries whose copy nothing else holds go with `release_dirty`.
// The copy is watched too: a write into it (a caller's own dict handed in) makes its entry stale.
struct ClassesOf {
    PyObject* copy;                  // strong
    std::vector<PyObject*> classes;  // strong
    bool stale = false;
};

std::unordered_map<PyObject*, ClassesOf>& classes_of_copies() {
    static auto* cached = new std::unordered_map<PyObject*, ClassesOf>();
    return *cached;
}

// -1: not asked yet; -2: none to be had; else the watcher's id.
int watcher_id = -1;
// A copy being taken can run a finaliser (the collector at an allocation), which could sweep again: the
// inner sweep then takes the plain path and leaves the table alone.
bool busy = false;

// Called by the interpreter on every change of a watched dict, with its lock held: marks the copy dirty and
// nothing more (no allocation, no Python code).
int on_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    auto& kept = kept_copies();
    auto found = kept.find(dict);
    if (found != kept.end()) found->second.dirty = true;
    auto& cached = classes_of_copies();
    auto of = cached.find(dict);
    if (of != cached.end()) of->second.stale = true;
    return 0;
}

bool watching() {
    if (watcher_id == -1) {
        watcher_id = PyDict_AddWatcher(&on_change);
        if (watcher_id < 0) {
            PyErr_Clear();
            watcher_id = -2;
        }
    }
    return watcher_id >= 0;
}

// The namespace's dict (a new reference): a module's, a class's own, or the dict itself.
PyObject* dict_of(PyObject* owner) {
    PyObject* current = nullptr;
    if (PyModule_Check(owner)) {
        current = PyModule_GetDict(owner);
        Py_XINCREF(current);
    } else if (PyType_Check(owner)) {
        current = PyType_GetDict(reinterpret_cast<PyTypeObject*>(owner));
    } else if (PyDict_Check(owner)) {
        current = Py_NewRef(owner);
    }
    if (current == nullptr || !PyDict_Check(current)) {
        Py_XDECREF(current);
        throw nb::type_error("kept namespaces: a namespace is neither a module, a class nor a dict");
    }
    return current;
}

// Whether two dicts hold the same objects in the same order (by identity; nothing is called on a value).
bool same_entries(PyObject* current, PyObject* copy) {
    if (PyDict_GET_SIZE(current) != PyDict_GET_SIZE(copy)) return false;
    Py_ssize_t at_current = 0, at_copy = 0;
    PyObject *key_current, *value_current, *key_copy, *value_copy;
    while (PyDict_Next(current, &at_current, &key_current, &value_current)) {
        if (!PyDict_Next(copy, &at_copy, &key_copy, &value_copy) || value_current != value_copy) return false;
    }
    return true;
}

class Releases {
public:
    ~Releases() {
        for (PyObject* copy : copies_) Py_DECREF(copy);
    }
    void add(PyObject* copy) {
        if (copy != nullptr) copies_.push_back(copy);
    }

private:
    std::vector<PyObject*> copies_;
};

// Drops the cached classes of the copies nothing but the cache holds.
void release_unheld_classes(Releases& released) {
    auto& cached = classes_of_copies();
    for (auto at = cached.begin(); at != cached.end();) {
        if (Py_REFCNT(at->second.copy) == 1) {
            released.add(at->second.copy);
            for (PyObject* cls : at->second.classes) released.add(cls);
            at = cached.erase(at);
        } else {
            ++at;
        }
    }
}

// Whether the table proves `dict` unchanged since `copy` was taken of it.
bool proven_unchanged(PyObject* dict, PyObject* copy) {
    if (watcher_id < 0 || busy) return false;
    auto& kept = kept_copies();
    auto found = kept.find(dict);
    return found != kept.end() && !found->second.dirty && found->second.copy == copy;
}

// A copy of each namespace's entries, as `namespace.__dict__.copy()` (or `dict.copy()`) gives: the kept one
// where its dict is proven unchanged since, else a new one, kept and watched from now on.
nb::list copies(nb::list namespaces) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(nb::len(namespaces));
    nb::list result;
    const bool reuse = watching() && !busy;
    // Copies replaced here are released once the table is left alone (their values' finalisers may run).
    Releases replaced;
    if (reuse) busy = true;
    struct Done {
        bool on;
        ~Done() {
            if (on) busy = false;
        }
    } done{reuse};
    auto& kept = kept_copies();
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object current = nb::steal(dict_of(PyList_GET_ITEM(namespaces.ptr(), i)));
        PyObject* dict = current.ptr();
        if (reuse) {
            auto found = kept.find(dict);
            if (found != kept.end() && !found->second.dirty && found->second.copy != nullptr) {
                result.append(nb::borrow(found->second.copy));
                continue;
            }
            // Watched and clean before the copy is taken: a change while it is taken leaves it dirty.
            if (PyDict_Watch(watcher_id, dict) < 0) throw nb::python_error();
            Kept& entry = kept[dict];
            replaced.add(entry.copy);
            entry.copy = nullptr;
            entry.dirty = false;
        }
        nb::object copy = nb::steal(PyDict_Copy(dict));
        if (!copy.is_valid()) throw nb::python_error();
        if (reuse) {
            auto found = kept.find(dict);
            if (found != kept.end()) found->second.copy = Py_NewRef(copy.ptr());
        }
        result.append(copy);
    }
    return result;
}

// The positions of the namespaces whose entries differ from their kept copies by identity, in the order
// bound (as `changed_namespaces` finds), where a copy the table proves unchanged is not read at all.
nb::list changed(nb::list namespaces, nb::list kept) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(nb::len(namespaces));
    if (count != static_cast<Py_ssize_t>(nb::len(kept)))
        throw nb::value_error("kept namespaces: as many kept copies as namespaces are needed");
    nb::list found;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* copy = PyList_GET_ITEM(kept.ptr(), i);
        if (!PyDict_Check(copy)) throw nb::type_error("kept namespaces: a kept copy is not a dict");
        nb::object current = nb::steal(dict_of(PyList_GET_ITEM(namespaces.ptr(), i)));
        if (proven_unchanged(current.ptr(), copy)) continue;
        if (!same_entries(current.ptr(), copy)) found.append(i);
    }
    return found;
}

bool unchanged(nb::handle owner, nb::handle copy) {
    nb::object current = nb::steal(dict_of(owner.ptr()));
    return PyDict_Check(copy.ptr()) && proven_unchanged(current.ptr(), copy.ptr());
}

struct LastWalk;
void forget_last_walk(Releases& released, LastWalk* kept = nullptr);

// Drops the copies that can no longer be taken for new ones (their dicts changed or were freed).
Py_ssize_t release_dirty() {
    if (busy) return 0;
    Releases released;
    auto& kept = kept_copies();
    Py_ssize_t count = 0;
    for (auto at = kept.begin(); at != kept.end();) {
        if (at->second.dirty) {
            released.add(at->second.copy);
            at = kept.erase(at);
            ++count;
        } else {
            ++at;
        }
    }
    release_unheld_classes(released);
    return count;
}

// Drops every kept copy (the next sweep copies every namespace again).
void forget() {
    if (busy) return;
    Releases released;
    for (auto& [dict, entry] : kept_copies()) released.add(entry.copy);
    kept_copies().clear();
    for (auto& [copy, entry] : classes_of_copies()) {
        released.add(entry.copy);
        for (PyObject* cls : entry.classes) released.add(cls);
    }
    classes_of_copies().clear();
    forget_last_walk(released);
}

// object's own `__class__` descriptor, which answers type(value).
PyObject* object_class_descriptor() {
    static PyObject* descriptor = [] {
        PyObject* name = PyUnicode_InternFromString("__class__");
        PyObject* found = name != nullptr ? _PyType_Lookup(&PyBaseObject_Type, name) : nullptr;
        Py_XINCREF(found);
        Py_XDECREF(name);
        return found;
    }();
    return descriptor;
}

// Whether `value.__class__` is type(value) for certain, without reading it: its class's attribute lookup is
// the generic one (or a plain module's, which looks there first) and finds object's own `__class__`, a data
// descriptor that no instance entry can shadow.
bool class_is_own_type(PyObject* value) {
    PyTypeObject* kind = Py_TYPE(value);
    if (kind->tp_getattro != PyObject_GenericGetAttr && kind->tp_getattro != PyModule_Type.tp_getattro) return false;
    static PyObject* name = PyUnicode_InternFromString("__class__");
    PyObject* descriptor = object_class_descriptor();
    return name != nullptr && descriptor != nullptr && _PyType_Lookup(kind, name) == descriptor;
}

// Whether `value` is a class that can be changed, as `isinstance(value, type) and not value.__flags__ &
// Py_TPFLAGS_IMMUTABLETYPE` answers (an object claiming a class's `__class__` included). -1 on error.
int changeable_class(PyObject* value) {
    if (PyType_Check(value))
        return !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value), Py_TPFLAGS_IMMUTABLETYPE);
    // Not a class's instance by its type; by its `__class__` only where that may be another.
    if (class_is_own_type(value)) return 0;
    const int is_class = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyType_Type));
    if (is_class <= 0) return is_class;
    nb::object flags = nb::steal(PyObject_GetAttrString(value, "__flags__"));
    if (!flags.is_valid()) return -1;
    nb::object mask = nb::steal(PyLong_FromUnsignedLong(Py_TPFLAGS_IMMUTABLETYPE));
    if (!mask.is_valid()) return -1;
    nb::object immutable = nb::steal(PyNumber_And(flags.ptr(), mask.ptr()));
    if (!immutable.is_valid()) return -1;
    const int truth = PyObject_IsTrue(immutable.ptr());
    return truth < 0 ? -1 : !truth;
}

// The modules a sweep keeps, from a copy of `sys.modules`, in its order: each entry whose value is a plain
// module (of the module class itself), whose name is not among `left_out` and whose first dotted part is
// not among `left_out_packages`; with, for each, whether its name has no dot (a top-level package). None
// where a name is not a text (the caller's own test decides then).
nb::object swept_modules(nb::dict entries, nb::handle left_out, nb::tuple left_out_packages) {
    if (!PyAnySet_Check(left_out.ptr())) throw nb::type_error("kept namespaces: left_out must be a set");
    std::vector<PyObject*> packages;
    for (nb::handle package : left_out_packages) {
        if (!PyUnicode_Check(package.ptr())) throw nb::type_error("kept namespaces: a left-out package is not a text");
        packages.push_back(package.ptr());
    }
    nb::list modules, top_level;
    Py_ssize_t at = 0;
    PyObject *name, *module;
    while (PyDict_Next(entries.ptr(), &at, &name, &module)) {
        if (!PyUnicode_CheckExact(name)) return nb::none();
        if (Py_TYPE(module) != &PyModule_Type) continue;
        const int excluded = PySet_Contains(left_out.ptr(), name);
        if (excluded < 0) throw nb::python_error();
        if (excluded) continue;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        const Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, length, 1);
        if (dot == -2) throw nb::python_error();
        const Py_ssize_t first = dot < 0 ? length : dot;
        // The first dotted part equals a package's name: as long, and the name starts with it.
        bool own = false;
        for (PyObject* package : packages) {
            if (PyUnicode_GET_LENGTH(package) != first) continue;
            const Py_ssize_t starts = PyUnicode_Tailmatch(name, package, 0, first, -1);
            if (starts < 0) throw nb::python_error();
            if (starts == 1) {
                own = true;
                break;
            }
        }
        if (own) continue;
        modules.append(nb::borrow(module));
        top_level.append(nb::bool_(dot < 0));
    }
    return nb::make_tuple(modules, top_level);
}

// The names of `kept` whose entry in `current` is not the very object kept (rebound or gone), in kept's
// order.
nb::list differing_entries(nb::dict current, nb::dict kept) {
    nb::list names;
    Py_ssize_t at = 0;
    PyObject *name, *value;
    while (PyDict_Next(kept.ptr(), &at, &name, &value)) {
        PyObject* now = nullptr;
        const int found = PyDict_GetItemRef(current.ptr(), name, &now);
        if (found < 0) throw nb::python_error();
        if (now != value) names.append(nb::borrow(name));
        Py_XDECREF(now);
    }
    return names;
}

// The changeable classes among the values of `dict`, in its order (new references in `found`).
void changeable_values(PyObject* dict, std::vector<PyObject*>& found) {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &at, &key, &value)) {
        nb::object held = nb::borrow(value);
        const int changeable = changeable_class(value);
        if (changeable < 0) {
            for (PyObject* cls : found) Py_DECREF(cls);
            found.clear();
            throw nb::python_error();
        }
        if (changeable) found.push_back(Py_NewRef(value));
    }
}

// The changeable classes a kept copy binds: cached by the copy (see ClassesOf).
const std::vector<PyObject*>& classes_of_copy(PyObject* copy) {
    auto& cached = classes_of_copies();
    auto found = cached.find(copy);
    if (found != cached.end() && !found->second.stale) return found->second.classes;
    std::vector<PyObject*> classes;
    changeable_values(copy, classes);
    if (found == cached.end()) {
        if (watching() && PyDict_Watch(watcher_id, copy) < 0) {
            for (PyObject* cls : classes) Py_DECREF(cls);
            throw nb::python_error();
        }
        found = cached.emplace(copy, ClassesOf{Py_NewRef(copy), {}, false}).first;
    }
    std::vector<PyObject*> old = std::move(found->second.classes);
    found->second.classes = std::move(classes);
    found->second.stale = false;
    for (PyObject* cls : old) Py_DECREF(cls);
    return found->second.classes;
}

// A set of objects by address (open addressing): a sweep meets tens of thousands of bindings of a few
// thousand classes, which a node-based map would make the larger part of its cost.
class MetSet {
public:
    explicit MetSet(size_t expected) {
        size_t capacity = 1024;
        while (capacity < expected * 2) capacity <<= 1;
        slots_.assign(capacity, nullptr);
    }
    // Whether `value` was not met before (it is now).
    bool add(PyObject* value) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        return place(value);
    }

private:
    bool place(PyObject* value) {
        const size_t mask = slots_.size() - 1;
        size_t at = (reinterpret_cast<std::uintptr_t>(value) >> 4) * 0x9E3779B97F4A7C15ull & mask;
        while (slots_[at] != nullptr) {
            if (slots_[at] == value) return false;
            at = (at + 1) & mask;
        }
        slots_[at] = value;
        ++count_;
        return true;
    }
    void grow() {
        std::vector<PyObject*> old(slots_.size() * 2, nullptr);
        old.swap(slots_);
        count_ = 0;
        for (PyObject* value : old)
            if (value != nullptr) place(value);
    }
    std::vector<PyObject*> slots_;
    size_t count_ = 0;
};


// The classes that can be changed among the values of the given copies and those they reach (their bases
// and the classes their own dicts bind, again and again), each once: the copies' own first, in the order
// met, then each class's reach in the order the walk meets it. A class's own dict is read through its
// kept copy where that is proven unchanged.
// What one class reaches directly, in order: its changeable direct bases (theirs are walked in turn, so
// every class of its order of bases is met), then the changeable classes its own dict binds, read through
// its kept copy where that is proven unchanged. New references, in `reached`.
void direct_reach(PyObject* cls, std::vector<PyObject*>& reached) {
    PyObject* direct = reinterpret_cast<PyTypeObject*>(cls)->tp_bases;
    if (direct != nullptr && PyTuple_Check(direct)) {
        for (Py_ssize_t b = 0; b < PyTuple_GET_SIZE(direct); ++b) {
            PyObject* base = PyTuple_GET_ITEM(direct, b);
            if (PyType_Check(base) && !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base), Py_TPFLAGS_IMMUTABLETYPE))
                reached.push_back(Py_NewRef(base));
        }
    }
    nb::object own = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!own.is_valid() || !PyDict_Check(own.ptr())) {
        PyErr_Clear();
        return;
    }
    auto& kept = kept_copies();
    auto found = watcher_id >= 0 && !busy ? kept.find(own.ptr()) : kept.end();
    if (found != kept.end() && !found->second.dirty && found->second.copy != nullptr) {
        for (PyObject* nested : classes_of_copy(found->second.copy)) reached.push_back(Py_NewRef(nested));
        return;
    }
    changeable_values(own.ptr(), reached);
}

void release_all(std::vector<PyObject*>& objects) {
    for (PyObject* object : objects) Py_DECREF(object);
    objects.clear();
}

// The last walk: its copies, the classes it found, what each reached directly (all held), and each class's
// version tag then. The interpreter gives a class a new tag at any change of its dict or bases, so a walk
// over copies binding the same classes, whose classes carry their tags or still reach what they did,
// finds the same classes (the daemon's sweep and its scanner's walk the same copies one after the other;
// a class a sweep patches and puts back, as the pool watch does, reaches what it did).
struct LastWalk {
    std::vector<PyObject*> copies;
    std::vector<PyObject*> classes;
    std::vector<unsigned int> tags;
    std::vector<PyObject*> reached;
    std::vector<size_t> reached_from;  // class i reached reached[reached_from[i] .. reached_from[i + 1])
};

LastWalk& last_walk() {
    static auto* last = new LastWalk();
    return *last;
}

// The last walk forgotten: what it held goes with ``released``. With ``kept``, the walk is moved there, to be
// read until then.
void forget_last_walk(Releases& released, LastWalk* kept) {
    LastWalk& last = last_walk();
    for (auto* objects : {&last.copies, &last.classes, &last.reached})
        for (PyObject* object : *objects) released.add(object);
    if (kept != nullptr) *kept = std::move(last);
    last = LastWalk();
}

bool same_walk(nb::list copies) {
    LastWalk& last = last_walk();
    const auto count = static_cast<size_t>(PyList_GET_SIZE(copies.ptr()));
    if (last.classes.empty() || last.copies.size() != count) return false;
    for (size_t i = 0; i < count; ++i) {
        PyObject* copy = PyList_GET_ITEM(copies.ptr(), static_cast<Py_ssize_t>(i));
        if (copy == last.copies[i]) continue;
        if (!PyDict_Check(copy) || classes_of_copy(copy) != classes_of_copy(last.copies[i])) return false;
        // The new copy stands for the old from now on.
        PyObject* old = last.copies[i];
        last.copies[i] = Py_NewRef(copy);
        Py_DECREF(old);
    }
    for (size_t i = 0; i < last.classes.size(); ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(last.classes[i]);
        if (cls->tp_version_tag != 0 && cls->tp_version_tag == last.tags[i]) continue;
        std::vector<PyObject*> now;
        direct_reach(last.classes[i], now);
        const bool same = std::equal(now.begin(), now.end(), last.reached.begin() + last.reached_from[i],
                                     last.reached.begin() + last.reached_from[i + 1]) &&
                          now.size() == last.reached_from[i + 1] - last.reached_from[i];
        release_all(now);
        if (!same || !PyUnstable_Type_AssignVersionTag(cls)) return false;
        last.tags[i] = cls->tp_version_tag;
    }
    return true;
}

nb::list listed(const std::vector<PyObject*>& classes) {
    nb::list result = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(classes.size())));
    for (size_t i = 0; i < classes.size(); ++i)
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(classes[i]));
    return result;
}

// The classes that can be changed among the values of the given copies and those they reach (their bases
// and the classes their own dicts bind, again and again), each once: the copies' own first, in the order
// met, then each class's reach in the order the walk meets it. The walk is kept for the next one, where
// every class found carries a version tag: over the same copies it is the answer; over others, what each
// class reached is read from it while the class carries the tag it had then.
nb::list changeable_classes(nb::list copies) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(nb::len(copies));
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!PyDict_Check(PyList_GET_ITEM(copies.ptr(), i)))
            throw nb::type_error("kept namespaces: a kept copy is not a dict");
    if (same_walk(copies)) return listed(last_walk().classes);
    Releases released;
    // The last walk's reach of each class, reused where the class still carries the tag it had then (other
    // copies: a module imported since, whose classes are walked; the rest is read from the last walk). Released
    // when this walk ends, so that no class it held goes meanwhile and another takes its address.
    LastWalk previous;
    forget_last_walk(released, &previous);
    // A walk an error ended part-way has a tag and a whole reach only for the classes it finished.
    const size_t finished = std::min({previous.classes.size(), previous.tags.size(),
                                      previous.reached_from.empty() ? size_t{0} : previous.reached_from.size() - 1});
    std::unordered_map<PyObject*, size_t> walked;
    walked.reserve(finished);
    for (size_t i = 0; i < finished; ++i)
        if (previous.tags[i] != 0) walked.emplace(previous.classes[i], i);
    LastWalk& last = last_walk();
    // Held: each class found, and what each reached.
    std::vector<PyObject*>& classes = last.classes;
    MetSet met(8192);
    for (Py_ssize_t i = 0; i < count; ++i) {
        for (PyObject* cls : classes_of_copy(PyList_GET_ITEM(copies.ptr(), i)))
            if (met.add(cls)) classes.push_back(Py_NewRef(cls));
    }
    // The list grows while it is walked: each class met is walked once.
    bool tagged = true;
    for (size_t i = 0; i < classes.size(); ++i) {
        PyObject* cls = classes[i];
        last.reached_from.push_back(last.reached.size());
        if (!PyType_Check(cls)) {
            tagged = false;
            last.tags.push_back(0);
            continue;
        }
        std::vector<PyObject*> reached;
        auto before = walked.find(cls);
        const unsigned int tag = reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag;
        if (before != walked.end() && tag != 0 && tag == previous.tags[before->second]) {
            const size_t from = previous.reached_from[before->second];
            const size_t to = previous.reached_from[before->second + 1];
            for (size_t at = from; at < to; ++at) reached.push_back(Py_NewRef(previous.reached[at]));
        } else {
            direct_reach(cls, reached);
        }
        for (PyObject* value : reached) {
            if (met.add(value)) classes.push_back(Py_NewRef(value));
            last.reached.push_back(value);
        }
        tagged = tagged && PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(cls));
        last.tags.push_back(reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag);
    }
    last.reached_from.push_back(last.reached.size());
    nb::list result = listed(classes);
    if (tagged) {
        for (Py_ssize_t i = 0; i < count; ++i) last.copies.push_back(Py_NewRef(PyList_GET_ITEM(copies.ptr(), i)));
    } else {
        forget_last_walk(released);
    }
    return result;
}


// ----------------------------------------------------------------------------- functions' own attributes

// A function's code, defaults and keyword defaults are no entries of any dict: a function watcher notes,
// while a sweep stands, each function's attributes as they were just before a change (the interpreter calls
// it before the change is made), so that the sweep can put them back without reading every function.
struct FunctionChange {
    PyObject* function;    // strong
    PyObject* code;        // strong
    PyObject* defaults;    // strong or null
    PyObject* kwdefaults;  // strong or null
};

std::vector<FunctionChange>& function_changes() {
    static auto* changes = new std::vector<FunctionChange>();
    return *changes;
}

int function_watcher_id = -1;
// Sweeps standing (one inside another: the daemon's around a scanner's); noted only while one stands.
int function_sweeps = 0;
// Set while changes are put back: those are no script's.
bool putting_back = false;

int on_function_event(PyFunction_WatchEvent event, PyFunctionObject* function, PyObject*) {
    if (function_sweeps <= 0 || putting_back) return 0;
    if (event != PyFunction_EVENT_MODIFY_CODE && event != PyFunction_EVENT_MODIFY_DEFAULTS &&
        event != PyFunction_EVENT_MODIFY_KWDEFAULTS)
        return 0;
    PyObject* owner = reinterpret_cast<PyObject*>(function);
    function_changes().push_back({Py_NewRef(owner), Py_NewRef(PyFunction_GET_CODE(owner)),
                                  Py_XNewRef(PyFunction_GET_DEFAULTS(owner)),
                                  Py_XNewRef(PyFunction_GET_KW_DEFAULTS(owner))});
    return 0;
}

bool watching_functions() {
    if (function_watcher_id == -1) {
        function_watcher_id = PyFunction_AddWatcher(&on_function_event);
        if (function_watcher_id < 0) {
            PyErr_Clear();
            function_watcher_id = -2;
        }
    }
    return function_watcher_id >= 0;
}

void release_changes(std::vector<FunctionChange>& changes, size_t from) {
    std::vector<FunctionChange> dropped(changes.begin() + static_cast<std::ptrdiff_t>(from), changes.end());
    changes.resize(from);
    for (auto& change : dropped) {
        Py_DECREF(change.function);
        Py_DECREF(change.code);
        Py_XDECREF(change.defaults);
        Py_XDECREF(change.kwdefaults);
    }
}

// A sweep begins: the position its changes start at, or -1 where no watcher can be had.
Py_ssize_t begin_function_sweep() {
    if (!watching_functions()) return -1;
    ++function_sweeps;
    return static_cast<Py_ssize_t>(function_changes().size());
}

// How many changes were noted since `since`.
Py_ssize_t function_changes_since(Py_ssize_t since) {
    const auto size = static_cast<Py_ssize_t>(function_changes().size());
    return since < 0 || since > size ? 0 : size - since;
}

// The sweep begun at `since` ends: each function changed since whose identity is in `kept` (all when None)
// gets its attributes back as they were before its first change; returns those functions, each once.
nb::list end_function_sweep(Py_ssize_t since, nb::handle kept) {
    nb::list put_back;
    if (since < 0) return put_back;
    if (function_sweeps > 0) --function_sweeps;
    auto& changes = function_changes();
    if (since > static_cast<Py_ssize_t>(changes.size())) since = static_cast<Py_ssize_t>(changes.size());
    std::unordered_map<PyObject*, bool> done;
    putting_back = true;
    struct Done {
        ~Done() { putting_back = false; }
    } restore_flag;
    // Latest first: the first change's "before" is the last one set.
    for (auto at = changes.size(); at > static_cast<size_t>(since); --at) {
        FunctionChange& change = changes[at - 1];
        if (!kept.is_none()) {
            nb::object identity = nb::steal(PyLong_FromVoidPtr(change.function));
            const int found = PySet_Contains(kept.ptr(), identity.ptr());
            if (found < 0) throw nb::python_error();
            if (!found) continue;
        }
        PyObject* function = change.function;
        if (PyFunction_GET_CODE(function) != change.code &&
            PyObject_SetAttrString(function, "__code__", change.code) < 0)
            PyErr_Clear();
        if (PyFunction_GET_DEFAULTS(function) != change.defaults &&
            PyFunction_SetDefaults(function, change.defaults != nullptr ? change.defaults : Py_None) < 0)
            PyErr_Clear();
        if (PyFunction_GET_KW_DEFAULTS(function) != change.kwdefaults &&
            PyFunction_SetKwDefaults(function, change.kwdefaults != nullptr ? change.kwdefaults : Py_None) < 0)
            PyErr_Clear();
        if (done.emplace(function, true).second) put_back.append(nb::borrow(function));
    }
    release_changes(changes, function_sweeps == 0 ? 0 : static_cast<size_t>(since));
    return put_back;
}

void bind(nb::module_& m) {
    m.def("copies", &copies, nb::arg("namespaces"),
          "A copy of each namespace's entries (module, class or dict), reusing the kept one where the "
          "interpreter proves its dict unchanged since");
    m.def("changed", &changed, nb::arg("namespaces"), nb::arg("kept"),
          "The positions of the namespaces whose entries differ by identity from their kept copies");
    m.def("unchanged", &unchanged, nb::arg("namespace"), nb::arg("kept"),
          "Whether the namespace is proven unchanged since its kept copy was taken");
    m.def("release_dirty", &release_dirty, "Drop the kept copies whose dicts changed since; returns how many");
    m.def("forget", &forget, "Drop every kept copy");
    m.def("changeable_classes", &changeable_classes, nb::arg("copies"),
          "The classes, not immutable, among the values of the copies, each once in the order met");
    m.def("swept_modules", &swept_modules, nb::arg("entries"), nb::arg("left_out"), nb::arg("left_out_packages"),
          "The plain modules of a copy of sys.modules a sweep keeps, and whether each is a top-level package");
    m.def("differing_entries", &differing_entries, nb::arg("current"), nb::arg("kept"),
          "The names of kept whose entry in current is not the very object kept");
    m.def("begin_function_sweep", &begin_function_sweep,
          "A sweep begins noting functions' code and defaults before each change; its start, -1 if it cannot");
    m.def("function_changes_since", &function_changes_since, nb::arg("since"),
          "How many changes of functions' code or defaults were noted since a sweep's start");
    m.def("end_function_sweep", &end_function_sweep, nb::arg("since"), nb::arg("kept").none(),
          "The sweep ends: the functions changed since it began whose ids are in kept (all: None) are put back");
    m.def("watching", &watching, "Whether a dict watcher proves copies unchanged (else every copy is new)");
}

const vexo::AreaRegistration registration{
    "namespaces", "The kept copies of namespaces a sweep takes before a script and compares after it.", &bind};

}  // namespace
}  // namespace vexo::namespaces
