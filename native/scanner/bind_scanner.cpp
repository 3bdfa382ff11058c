// Python bindings of the scanner area (vexo_lanthor._native.scanner): the monitoring scanner's steady line
// steps and library returns, and the profile hook's library events.
#include "registry.hpp"
#include "scanner/scanner_steps.hpp"

#include <nanobind/nanobind.h>

// On 3.13 a library's return into library code is answered from the interpreter's own frames, without making
// a frame object for each (most library frames never get one otherwise); other versions, or an installation
// without the interpreter's internal headers, make them.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && __has_include(<internal/pycore_frame.h>)
#define VEXO_INTERPRETER_FRAMES 1
#define Py_BUILD_CORE
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE
#endif

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <unordered_set>
#include <vector>

namespace nb = nanobind;

namespace vexo::scanner {
namespace {

// Owns one strong reference at a time.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* stolen) : p_(stolen) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    void reset(PyObject* stolen) {
        Py_XDECREF(p_);
        p_ = stolen;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

void set_strong(PyObject*& slot, PyObject* value) {
    Py_XINCREF(value);
    PyObject* old = slot;
    slot = value;
    Py_XDECREF(old);
}

void release_record(LineRecord& record) {
    Py_CLEAR(record.code);
    Py_CLEAR(record.previous);
    Py_CLEAR(record.plan);
    Py_CLEAR(record.held_name);
    for (PyObject*& name : record.reads) Py_CLEAR(name);
    for (PyObject*& name : record.plain) Py_CLEAR(name);
    for (PyObject*& name : record.bound) Py_CLEAR(name);
    for (Target& target : record.targets) {
        Py_CLEAR(target.name);
        Py_CLEAR(target.earlier);
    }
    for (PyObject*& name : record.hit_names) Py_CLEAR(name);
    for (PyObject*& value : record.hit_values) Py_CLEAR(value);
    for (PyObject*& name : record.typed_names) Py_CLEAR(name);
    for (PyObject*& type : record.typed_types) Py_CLEAR(type);
}

// 1 when the mapping holds key (value set, strong), 0 when not, -1 on error.
int mapping_get(PyObject* mapping, PyObject* key, PyObject** value) {
    if (PyDict_CheckExact(mapping)) return PyDict_GetItemRef(mapping, key, value);
    return PyMapping_GetOptionalItem(mapping, key, value);
}

// What ``name`` holds as a statement of the frame reads it, its local, else its global (``value`` strong,
// or null when it holds nothing): 0, or -1 on error.
int variable_get(PyObject* frame_locals, PyFrameObject* frame, PyObject* name, PyObject** value) {
    int found = mapping_get(frame_locals, name, value);
    if (found < 0) return -1;
    if (found == 1) return 0;
    Ref globals(PyFrame_GetGlobals(frame));
    if (!globals || PyDict_GetItemRef(globals.get(), name, value) < 0) return -1;
    return 0;
}

// Attribute names the answered events read, interned once.
PyObject* attribute_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw nb::python_error();
    return name;
}

struct Names {
    PyObject* scan_id = attribute_name("scan_id");
    PyObject* slots = attribute_name("_slots");
    PyObject* skip_paths = attribute_name("skip_module_paths");
    PyObject* handlers = attribute_name("profiler_handlers");
    PyObject* call_event = attribute_name("call");
    PyObject* return_event = attribute_name("return");
    PyObject* c_call_event = attribute_name("c_call");
    PyObject* by_object = attribute_name("_states_by_object_id");
    PyObject* depths = attribute_name("_depths");
    PyObject* shallowest = attribute_name("_shallowest");
    PyObject* held_later = attribute_name("_held_later");
    PyObject* line_codes = attribute_name("_line_codes");
    PyObject* line_codes_closed = attribute_name("_line_codes_closed");
    PyObject* code = attribute_name("code");
    PyObject* globals = attribute_name("globals");
    PyObject* node = attribute_name("node");
    PyObject* scope = attribute_name("scope");
    PyObject* assigns_target = attribute_name("assigns_target");
    PyObject* steps_after = attribute_name("steps_after");
    PyObject* parser = attribute_name("parser");
    PyObject* locals_to_capture = attribute_name("locals_to_capture");
    PyObject* dict = attribute_name("__dict__");
    PyObject* self = attribute_name("self");
    PyObject* kwargs = attribute_name("kwargs");
    PyObject* scan_results = attribute_name("scan_results");
    PyObject* scanning_thread = attribute_name("_scanning_thread");
    PyObject* state_names = attribute_name("_state_names");
    PyObject* types_to_capture = attribute_name("types_to_capture");
    PyObject* state_name = attribute_name("state_name");
    PyObject* names = attribute_name("names");
    PyObject* frame = attribute_name("frame");
    PyObject* line = attribute_name("line");
    PyObject* binds = attribute_name("binds");
    PyObject* pending = attribute_name("pending");
    PyObject* statement = attribute_name("statement");
    PyObject* spec = attribute_name("__spec__");
    PyObject* quick_statement_steps = attribute_name("quick_statement_steps");
    PyObject* all_objects = attribute_name("_all_objects");
    PyObject* recorders = attribute_name("_recorders");
    PyObject* settled_by_stack = attribute_name("settled_naming_by_stack");
    PyObject* quick_held_values = attribute_name("quick_held_values");
    PyObject* plain_named_tuples = attribute_name("plain_named_tuples");
    PyObject* plain_nested_containers = attribute_name("plain_nested_containers");
    PyObject* quick_stack_entries = attribute_name("quick_stack_entries");
    PyObject* stack_index = attribute_name("_stack_index");
    PyObject* mapping = attribute_name("_mapping");
    PyObject* regard_later = attribute_name("_regard_later");
    PyObject* line_digests = attribute_name("_line_digests");
    PyObject* func_stack = attribute_name("func_stack");
};

const Names& names() {
    static const Names kept;  // never freed: the module lives as long as the interpreter
    return kept;
}

// `body()` (a new reference, or nullptr with a Python error set) with the errors of the steps it runs set as
// Python errors: what a callback the interpreter calls directly returns.
template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

// 1 when id(value) is a key of the dict, 0 when not, -1 on error.
int has_identity(PyObject* dict, PyObject* value) {
    Ref key(PyLong_FromVoidPtr(value));
    if (!key) return -1;
    return PyDict_Contains(dict, key.get());
}

// Calls ``visit(value)`` for each local the frame binds, as `frame.f_locals.values()` lists them: a
// function's read from the interpreter's frame where it can be (no locals proxy or list made). 1 when every
// one was visited, 0 when ``visit`` stopped at one, -1 with a Python error set.
template <typename Visit>
int each_local(PyFrameObject* frame, Visit&& visit) {
#ifdef VEXO_INTERPRETER_FRAMES
    // Locals set through `f_locals` under names the code lacks live beside the frame's own slots.
    _PyInterpreterFrame* running = frame->f_extra_locals == nullptr ? frame->f_frame : nullptr;
    auto* code = running != nullptr && PyCode_Check(running->f_executable)
                     ? reinterpret_cast<PyCodeObject*>(running->f_executable) : nullptr;
    if (code != nullptr && (code->co_flags & CO_OPTIMIZED) && code->co_ncellvars == 0 && code->co_nfreevars == 0) {
        for (int i = 0; i < code->co_nlocalsplus; ++i) {
            PyObject* value = running->localsplus[i];
            if (value != nullptr && !visit(value)) return 0;
        }
        return 1;
    }
#endif
    Ref locals(PyFrame_GetLocals(frame));
    Ref values(locals ? PyMapping_Values(locals.get()) : nullptr);
    if (!values) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        if (!visit(PyList_GET_ITEM(values.get(), i))) return 0;
    }
    return 1;
}

// The ids a dict is keyed by (the store's objects by id), looked in by address, without an int made per
// lookup, while the dict holds few of them; through the dict otherwise. Taken at one event, for lookups
// that run no Python code in between.
class KnownIds {
public:
    static constexpr Py_ssize_t kFew = 32;

    explicit KnownIds(PyObject* dict) : dict_(dict) {
        if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) > kFew) return;
        Py_ssize_t position = 0;
        PyObject *key, *ignored;
        while (PyDict_Next(dict, &position, &key, &ignored)) {
            if (!PyLong_CheckExact(key) || _PyLong_Sign(key) < 0) return;
            void* address = PyLong_AsVoidPtr(key);
            if (address == nullptr && PyErr_Occurred()) {
                PyErr_Clear();
                return;
            }
            addresses_[count_++] = address;
        }
        by_address_ = true;
    }

    // 1 when id(value) is a key of the dict, 0 when not, -1 on error.
    int contains(PyObject* value) const {
        if (!by_address_) return has_identity(dict_, value);
        for (Py_ssize_t i = 0; i < count_; ++i) {
            if (addresses_[i] == static_cast<void*>(value)) return 1;
        }
        return 0;
    }

private:
    PyObject* dict_;
    void* addresses_[kFew] = {};
    Py_ssize_t count_ = 0;
    bool by_address_ = false;
};

class LineSteps {
public:
    LineSteps(nb::object fallback, nb::object dirty, nb::object plain_types, nb::object data_types)
        : fallback_(std::move(fallback)), dirty_(std::move(dirty)), plain_types_(std::move(plain_types)) {
        // Types whose instances are their subclasses' and no other (the scanner hands only such): a type's
        // test is then its own, without `isinstance`'s look-up of a hook.
        if (!data_types.is_none()) {
            for (nb::handle kind : nb::borrow<nb::tuple>(data_types)) {
                if (!PyType_Check(kind.ptr())) {
                    data_types_.clear();
                    looks_at_bound_ = false;
                    return;
                }
                data_types_.push_back(nb::borrow<nb::object>(kind));
            }
            looks_at_bound_ = true;
        }
    }

    ~LineSteps() { clear(); }

    // The store and its stack index the answered events read (the scan's).
    void use(nb::object results, nb::object stack_index) {
        clear();
        results_ = std::move(results);
        stack_index_ = std::move(stack_index);
    }

    void clear() {
        for (LineRecord& record : records_) release_record(record);
        records_.clear();
        Py_CLEAR(frame_);
        Py_CLEAR(last_plan_);
        Py_CLEAR(binders_);
        Py_CLEAR(values_);
        clear_values();
        Py_CLEAR(held_state_);
        Py_CLEAR(held_value_);
        clear_pending_bound();
        has_held_ = false;
        dirty_flag_ = false;
        tstate_ = nullptr;
    }

    // The steady event the scanner has just taken: its record, and the frame's state after it.
    void arm(nb::handle frame, nb::handle code, int lasti, nb::handle previous, nb::handle plan, bool rebinds,
             nb::handle reads, nb::handle plain, bool early, bool scope_targets,
             bool names_states, nb::handle held_name, bool held_hit_ok, nb::handle targets, nb::handle binders,
             nb::handle values, nb::handle held, nb::handle bound, nb::handle hits,
             nb::handle storing) {
        if (frame.ptr() != frame_) clear();
        tstate_ = PyThreadState_Get();
        set_strong(frame_, frame.ptr());
        LineRecord record;
        record.lasti = lasti;
        set_strong(record.code, code.ptr());
        set_strong(record.previous, previous.is_none() ? nullptr : previous.ptr());
        set_strong(record.plan, plan.ptr());
        record.rebinds = rebinds;
        for (nb::handle name : nb::borrow<nb::tuple>(reads)) record.reads.push_back(nb::borrow(name).release().ptr());
        record.reads_values = !record.reads.empty();
        for (nb::handle name : nb::borrow<nb::tuple>(plain)) record.plain.push_back(nb::borrow(name).release().ptr());
        for (nb::handle name : nb::borrow<nb::tuple>(bound)) record.bound.push_back(nb::borrow(name).release().ptr());
        // The armed event's statement runs next: the event after it looks at what it bound.
        set_pending_bound(record.bound);
        record.early = early;
        record.scope_targets = scope_targets;
        record.names_states = names_states;
        set_strong(record.held_name, held_name.is_none() ? nullptr : held_name.ptr());
        record.held_hit_ok = held_hit_ok;
        for (nb::handle entry : nb::borrow<nb::tuple>(targets)) {
            nb::tuple item = nb::borrow<nb::tuple>(entry);
            Target target;
            target.name = nb::borrow(item[0]).release().ptr();
            target.kind = static_cast<TargetKind>(nb::cast<int>(item[1]));
            target.earlier = item[2].is_none() ? nullptr : nb::borrow(item[2]).release().ptr();
            record.targets.push_back(target);
        }
        for (nb::handle entry : nb::borrow<nb::tuple>(hits)) {
            nb::tuple item = nb::borrow<nb::tuple>(entry);
            record.hit_names.push_back(nb::borrow(item[0]).release().ptr());
            record.hit_values.push_back(nb::borrow(item[1]).release().ptr());
            record.hit_states.push_back(nb::cast<Py_ssize_t>(item[2]));
        }
        for (nb::handle entry : nb::borrow<nb::tuple>(storing)) {
            nb::tuple item = nb::borrow<nb::tuple>(entry);
            record.typed_names.push_back(nb::borrow(item[0]).release().ptr());
            record.typed_types.push_back(nb::borrow(item[1]).release().ptr());
            record.typed_unknown.push_back(nb::cast<bool>(item[2]));
        }
        // One record per line and previous line: the newer one stands.
        for (LineRecord& kept : records_) {
            if (kept.code == record.code && kept.lasti == record.lasti && kept.previous == record.previous) {
                release_record(kept);
                kept = std::move(record);
                record = LineRecord{};
                break;
            }
        }
        if (record.plan != nullptr) {
            if (records_.size() >= kMaxRecords) {
                release_record(record);
            } else {
                records_.push_back(std::move(record));
            }
        }
        set_strong(last_plan_, plan.ptr());
        has_entry_ = rebinds;
        set_strong(binders_, binders.is_none() ? nullptr : binders.ptr());
        set_strong(values_, values.ptr());
        clear_values();
        Py_CLEAR(held_state_);
        Py_CLEAR(held_value_);
        has_held_ = !held.is_none();
        if (has_held_) {
            nb::tuple parts = nb::borrow<nb::tuple>(held);
            set_strong(held_state_, parts[0].ptr());
            old_id_ = PyLong_AsVoidPtr(parts[1].ptr());
            set_strong(held_value_, parts[2].ptr());
        }
        dirty_flag_ = false;
    }

    // (frame, last line's plan, whether the frame keeps it, its values, binders, held-back value) after
    // answered events, else None.
    nb::object take() {
        if (!dirty_flag_) return nb::none();
        dirty_flag_ = false;
        nb::object values;
        if (values_ != nullptr) {
            values = nb::borrow(values_);
        } else if (!values_list_) {
            values = nb::tuple();
        } else {
            nb::list listed;
            for (auto& [name, value] : kept_values_) listed.append(nb::make_tuple(nb::handle(name), nb::handle(value)));
            values = listed;
        }
        return nb::make_tuple(nb::handle(frame_), nb::handle(last_plan_), has_entry_, values,
                              binders_ ? nb::handle(binders_) : nb::handle(Py_None),
                              has_held_ ? nb::handle(held_value_) : nb::handle(Py_None));
    }

    nb::object call(nb::handle code, nb::handle line) {
        PyObject* answered = answer_event(code.ptr(), line.ptr());
        if (answered == nullptr) throw nb::python_error();
        return nb::steal(answered);
    }

    // The event's answer (new reference), or nullptr with a Python error set.
    PyObject* answer_event(PyObject* code, PyObject* line) {
        return guarded([&]() -> PyObject* {
            if (frame_ != nullptr && answer(code)) Py_RETURN_NONE;
            PyObject* arguments[] = {code, line};
            return PyObject_Vectorcall(fallback_.ptr(), arguments, 2, nullptr);
        });
    }

private:
    static constexpr std::size_t kMaxRecords = 64;

    void clear_values() {
        for (auto& [name, value] : kept_values_) {
            Py_DECREF(name);
            Py_DECREF(value);
        }
        kept_values_.clear();
        values_list_ = false;
    }

    const LineRecord* find(PyObject* code, int lasti) const {
        for (const LineRecord& record : records_) {
            if (record.code != code || record.lasti != lasti) continue;
            if (!record.rebinds) return &record;
            if (has_entry_ && record.previous == last_plan_) return &record;
        }
        return nullptr;
    }

    // The event answered as the scanner's quiet steps would take it; false, with nothing changed, when
    // it needs them.
    bool answer(PyObject* code) {
        if (PyThreadState_Get() != tstate_) return false;
        PyFrameObject* frame = PyEval_GetFrame();
        if (reinterpret_cast<PyObject*>(frame) != frame_) return false;
        const LineRecord* record = find(code, PyFrame_GetLasti(frame));
        if (record == nullptr) return false;
        bool answered = steps(*record, frame);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return answered;
    }

    bool plain_type(PyObject* value) const {
        return PySet_Contains(plain_types_.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(value))) == 1;
    }

    void clear_pending_bound() {
        for (PyObject*& name : pending_bound_) Py_CLEAR(name);
        pending_bound_.clear();
    }

    void set_pending_bound(const std::vector<PyObject*>& names) {
        for (PyObject* name : names) Py_INCREF(name);
        clear_pending_bound();
        pending_bound_ = names;
    }

    // Whether none of the names the last answered statement bound holds a value of a recorded kind (a later
    // run of a statement whose runs bound none so far); false on an error too.
    bool bound_nothing(PyObject* frame_locals, PyFrameObject* frame) const {
        if (pending_bound_.empty()) return true;
        if (!looks_at_bound_) return false;
        for (PyObject* name : pending_bound_) {
            PyObject* value = nullptr;
            if (variable_get(frame_locals, frame, name, &value) < 0) return false;
            if (value == nullptr) continue;
            Ref owned(value);
            PyTypeObject* type = Py_TYPE(value);
            for (const nb::object& kind : data_types_) {
                if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(kind.ptr()))) return false;
            }
        }
        return true;
    }

    bool steps(const LineRecord& record, PyFrameObject* frame) {
        Ref locals(PyFrame_GetLocals(frame));
        if (!locals) return false;
        PyObject* frame_locals = locals.get();
        if (!bound_nothing(frame_locals, frame)) return false;
        if (!record.typed_names.empty() && !types_stand(record, frame_locals, frame)) return false;
        for (PyObject* name : record.plain) {
            PyObject* value = nullptr;
            if (variable_get(frame_locals, frame, name, &value) < 0) return false;
            Ref owned(value);
            if (!plain_type(value != nullptr ? value : Py_None)) return false;
        }
        std::vector<std::pair<PyObject*, PyObject*>>& values = scratch_;
        struct Drop {
            std::vector<std::pair<PyObject*, PyObject*>>& v;
            ~Drop() {
                for (auto& [name, value] : v) {
                    Py_DECREF(name);
                    Py_DECREF(value);
                }
                v.clear();
            }
        } drop{values};
        if (record.rebinds && record.reads_values) {
            for (PyObject* name : record.reads) {
                PyObject* value = nullptr;
                int found = mapping_get(frame_locals, name, &value);
                if (found < 0) return false;
                if (found == 1) {
                    Py_INCREF(name);
                    values.emplace_back(name, value);
                }
            }
        }
        PyObject* held_value = held_value_;
        if (!record.early && !look(record, frame_locals, held_value)) return false;
        // Taken: the frame's last line and the held-back value are this event's.
        set_strong(last_plan_, record.plan);
        set_pending_bound(record.bound);
        has_entry_ = record.rebinds;
        Py_CLEAR(values_);
        clear_values();
        kept_values_.swap(values);
        values_list_ = record.reads_values;
        if (held_value != held_value_) set_strong(held_value_, held_value);
        if (!dirty_flag_) {
            dirty_flag_ = true;
            if (PyList_SetItem(dirty_.ptr(), 0, Py_NewRef(Py_True)) < 0) return false;
        }
        return true;
    }

    // The locals and targets, as the quiet steps look at them; ``held_value`` is the held-back value the
    // event leaves.
    bool look(const LineRecord& record, PyObject* frame_locals, PyObject*& held_value) {
        Ref by_object_ref(PyObject_GetAttr(results_.ptr(), names().by_object));
        if (!by_object_ref || !PyDict_Check(by_object_ref.get())) return false;
        PyObject* by_object = by_object_ref.get();
        const KnownIds known_ids(by_object);
        // The locals holding a value the store would hold: none, or the held value under its name.
        Ref listed(PyDict_CheckExact(frame_locals) ? nullptr : PyMapping_Values(frame_locals));
        if (!PyDict_CheckExact(frame_locals) && !listed) return false;
        Py_ssize_t held_count = 0;
        const bool with_hits = !record.hit_values.empty();
        std::size_t known_count = 0;
        auto visit = [&](PyObject* value) -> bool {
            bool is_held = has_held_ && value == held_value;
            if (is_held) {
                ++held_count;
            }
            int known = known_ids.contains(value);
            if (known == 1 && with_hits && !is_held) {
                ++known_count;
                return true;
            }
            return known == 0;
        };
        if (listed) {
            Py_ssize_t size = PyList_GET_SIZE(listed.get());
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (!visit(PyList_GET_ITEM(listed.get(), i))) return false;
            }
        } else {
            Py_ssize_t position = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(frame_locals, &position, &key, &value)) {
                if (!visit(value)) return false;
            }
        }
        if (with_hits && !hits_stand(record, frame_locals, by_object, known_count)) return false;
        bool held_hit = false;
        if (held_count == 1) {
            if (record.held_name == nullptr) return false;
            PyObject* value = nullptr;
            int found = mapping_get(frame_locals, record.held_name, &value);
            Ref named(value);
            if (found != 1 || value != held_value) return false;
            held_hit = true;
        } else if (held_count > 1) {
            return false;
        }
        if (!record.scope_targets && !held_hit) return true;
        if (held_hit && record.names_states && !record.held_hit_ok) return false;
        PyObject* depths = nullptr;
        PyObject* shallowest = nullptr;
        Ref depths_ref;
        Ref shallowest_ref;
        for (const Target& target : record.targets) {
            PyObject* value = nullptr;
            int found = mapping_get(frame_locals, target.name, &value);
            if (found < 0) return false;
            if (found == 0) continue;
            Ref kept(value);
            if (has_held_) {
                if (value == held_value) continue;
                if (reinterpret_cast<void*>(value) == old_id_) return false;
            }
            int known = known_ids.contains(value);
            if (known < 0) return false;
            if (known == 1) continue;
            if (target.kind == TargetKind::LoopVariable) continue;
            if (target.kind != TargetKind::Plain || !has_held_ || held_state_ != target.earlier) return false;
            if (!plain_type(value)) return false;
            if (depths == nullptr) {
                depths_ref.reset(PyObject_GetAttr(stack_index_.ptr(), names().depths));
                shallowest_ref.reset(PyObject_GetAttr(stack_index_.ptr(), names().shallowest));
                depths = depths_ref.get();
                shallowest = shallowest_ref.get();
                if (depths == nullptr || shallowest == nullptr || !PyDict_Check(depths) || !PyDict_Check(shallowest))
                    return false;
            }
            if (has_identity(depths, value) != 0 || has_identity(shallowest, value) != 0) return false;
            held_value = value;  // borrowed: the frame's local holds it until `steps` keeps it
        }
        return true;
    }

    // Whether each variable of a storing line holds an instance of exactly its type (one the store does not
    // know where so marked); false on an error too.
    bool types_stand(const LineRecord& record, PyObject* frame_locals, PyFrameObject* frame) const {
        Ref by_object;
        for (std::size_t i = 0; i < record.typed_names.size(); ++i) {
            PyObject* value = nullptr;
            if (variable_get(frame_locals, frame, record.typed_names[i], &value) < 0) return false;
            if (value == nullptr) return false;
            Ref owned(value);
            if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != record.typed_types[i]) return false;
            if (!record.typed_unknown[i]) continue;
            if (!by_object) {
                by_object.reset(PyObject_GetAttr(results_.ptr(), names().by_object));
                if (!by_object || !PyDict_Check(by_object.get())) return false;
            }
            if (has_identity(by_object.get(), value) != 0) return false;
        }
        return true;
    }

    // Whether the locals holding a store value (``known_count`` of them) are the record's hits: each name
    // holds its object, whose states are as many as at arming.
    static bool hits_stand(const LineRecord& record, PyObject* frame_locals, PyObject* by_object,
                           std::size_t known_count) {
        if (known_count != record.hit_values.size()) return false;
        for (std::size_t i = 0; i < record.hit_values.size(); ++i) {
            PyObject* value = nullptr;
            int found = mapping_get(frame_locals, record.hit_names[i], &value);
            Ref named(value);
            if (found != 1 || value != record.hit_values[i]) return false;
            Ref key(PyLong_FromVoidPtr(value));
            if (!key) return false;
            PyObject* states = nullptr;
            if (PyDict_GetItemRef(by_object, key.get(), &states) != 1) return false;
            Ref held(states);
            Py_ssize_t count = PyObject_Length(states);
            if (count != record.hit_states[i]) return false;
        }
        return true;
    }

    nb::object fallback_;
    nb::object dirty_;
    nb::object plain_types_;
    // The recorded kinds, each a type whose instances are its subclasses' (`looks_at_bound_` false: an event
    // after a statement whose bindings are looked at always falls back).
    std::vector<nb::object> data_types_;
    bool looks_at_bound_ = false;
    std::vector<PyObject*> pending_bound_;  // strong
    nb::object results_;
    nb::object stack_index_;
    PyThreadState* tstate_ = nullptr;
    PyObject* frame_ = nullptr;
    std::vector<LineRecord> records_;
    PyObject* last_plan_ = nullptr;
    bool has_entry_ = false;
    PyObject* binders_ = nullptr;
    PyObject* values_ = nullptr;  // the values as the scanner gave them, until an answered event
    std::vector<std::pair<PyObject*, PyObject*>> kept_values_;
    std::vector<std::pair<PyObject*, PyObject*>> scratch_;  // an event's values until it is taken
    bool values_list_ = false;
    bool has_held_ = false;
    PyObject* held_state_ = nullptr;
    void* old_id_ = nullptr;
    PyObject* held_value_ = nullptr;
    bool dirty_flag_ = false;
};

// 1 when `verdicts` holds `code` with the verdict ``user`` ((code, user) under its id), 0 when not (or it
// holds nothing for it), -1 on error.
int known_as(PyObject* verdicts, PyObject* code, bool user) {
    Ref key(PyLong_FromVoidPtr(code));
    if (!key) return -1;
    PyObject* verdict = nullptr;
    if (PyDict_GetItemRef(verdicts, key.get(), &verdict) < 0) return -1;
    Ref verdict_ref(verdict);
    if (verdict == nullptr || !PyTuple_CheckExact(verdict) || PyTuple_GET_SIZE(verdict) < 2) return 0;
    if (PyTuple_GET_ITEM(verdict, 0) != code) return 0;
    int held = PyObject_IsTrue(PyTuple_GET_ITEM(verdict, 1));
    if (held < 0) return -1;
    return (held == 1) == user ? 1 : 0;
}

// Not user code, as the verdicts hold it.
int known_library(PyObject* verdicts, PyObject* code) { return known_as(verdicts, code, false); }

// User code, as the verdicts hold it.
int known_user(PyObject* verdicts, PyObject* code) { return known_as(verdicts, code, true); }

// Code objects a scanner's verdicts hold as not user code, remembered by a hash of their address (strong:
// an address is not reused while remembered). The verdicts are only added to while a callback that keeps
// this is registered (they are emptied with the run), so a code object once found there stays so.
class LibraryCodes {
public:
    LibraryCodes() = default;
    LibraryCodes(const LibraryCodes&) = delete;
    LibraryCodes& operator=(const LibraryCodes&) = delete;
    ~LibraryCodes() {
        for (PyObject*& slot : slots_) Py_CLEAR(slot);
    }

    // 1 when `verdicts` holds `code` as not user code, 0 when not, -1 on error (as `known_library`).
    int known(PyObject* verdicts, PyObject* code) {
        PyObject*& slot = slots_[(reinterpret_cast<std::uintptr_t>(code) >> 4) % kSlots];
        if (slot == code) return 1;
        int library = known_library(verdicts, code);
        if (library == 1) set_strong(slot, code);
        return library;
    }

private:
    static constexpr size_t kSlots = 512;
    PyObject* slots_[kSlots] = {};
};

// The scanners' caches of types found not captured (`is_captured_type`), read to answer its False from them
// alone, and what `_worked_on_object` finds of a frame from them.
class NotCapturedTypes {
public:
    NotCapturedTypes() = default;
    NotCapturedTypes(const NotCapturedTypes&) = delete;
    NotCapturedTypes& operator=(const NotCapturedTypes&) = delete;

    // `uncaptured` a set, `uncaptured_unless` a dict, `cache_token` `abc.get_cache_token`, `class_hooks` the
    // names a class test looks up on a class.
    void use(nb::object uncaptured, nb::object uncaptured_unless, nb::object cache_token, nb::object class_hooks) {
        if (!PySet_Check(uncaptured.ptr()) || !PyDict_Check(uncaptured_unless.ptr()) ||
            !PyTuple_CheckExact(class_hooks.ptr()) || !PyCallable_Check(cache_token.ptr()))
            throw nb::type_error("the type caches must be a set and a dict, the hooks a tuple");
        uncaptured_ = std::move(uncaptured);
        uncaptured_unless_ = std::move(uncaptured_unless);
        cache_token_ = std::move(cache_token);
        class_hooks_ = std::move(class_hooks);
    }

    bool ready() const { return uncaptured_.is_valid(); }

    // ``value``, just found of no captured type: its type is remembered as `is_captured_type` remembers it,
    // when it is a built-in or extension type whose instances carry no attributes of their own.
    void note_not_captured(PyObject* value) {
        auto* type = Py_TYPE(value);
        if (!(type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) return;
        PyObject* own = nullptr;
        int found = PyObject_GetOptionalAttr(value, names().dict, &own);
        Py_XDECREF(own);
        if (found == 0 && PySet_Add(uncaptured_.ptr(), reinterpret_cast<PyObject*>(type)) == 0) return;
        PyErr_Clear();
    }
    PyObject* uncaptured() const { return uncaptured_.ptr(); }
    PyObject* uncaptured_unless() const { return uncaptured_unless_.ptr(); }

    // `_worked_on_object` is not None, or unknown here: the frame's "self", or its "kwargs"' "self", may be
    // captured.
    bool works_on_captured(PyFrameObject* frame) {
#ifdef VEXO_INTERPRETER_FRAMES
        // Locals set through `f_locals` under names the code lacks are seen there, not by `local`.
        if (frame->f_extra_locals != nullptr && PyDict_GET_SIZE(frame->f_extra_locals) != 0) return true;
#endif
        Ref own(local(frame, names().self));
        if (PyErr_Occurred()) return true;
        if (own && own.get() != Py_None && !known_not_captured(own.get())) return true;
        Ref kwargs(local(frame, names().kwargs));
        if (PyErr_Occurred()) return true;
        if (kwargs && PyDict_Check(kwargs.get()) && PyDict_GET_SIZE(kwargs.get()) != 0) {
            PyObject* inner = nullptr;
            if (PyDict_GetItemRef(kwargs.get(), names().self, &inner) < 0) return true;
            Ref inner_ref(inner);
            if (inner != nullptr && inner != Py_None && !known_not_captured(inner)) return true;
        }
        return false;
    }

    // The frame's local ``name`` (new reference), or null when it has none (no error set) or on error.
    static PyObject* local(PyFrameObject* frame, PyObject* name) {
        // A function's frame without such a variable is answered from its code's names: asked of the frame,
        // it would make and format a NameError (most returns of a library's methods have no "kwargs").
        Ref code(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        auto* function = reinterpret_cast<PyCodeObject*>(code.get());
        if (function->co_flags & CO_OPTIMIZED) {
            PyObject* all = function->co_localsplusnames;
            bool found = false;
            for (Py_ssize_t i = 0; !found && i < PyTuple_GET_SIZE(all); ++i) {
                PyObject* each = PyTuple_GET_ITEM(all, i);
                found = each == name || (PyUnicode_Check(each) && PyUnicode_Compare(each, name) == 0);
            }
            if (!found) return nullptr;
        }
        PyObject* value = PyFrame_GetVar(frame, name);
        if (value == nullptr && PyErr_ExceptionMatches(PyExc_NameError)) PyErr_Clear();
        return value;
    }

    // `is_captured_type` answers False from its caches alone: a type found not captured, or one found not
    // captured unless an instance has attributes of its own, while `_still_not_captured` holds.
    bool known_not_captured(PyObject* value) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
        int found = PySet_Contains(uncaptured_.ptr(), type);
        if (found != 0) return found == 1;
        PyObject* kept = nullptr;
        if (PyDict_GetItemRef(uncaptured_unless_.ptr(), type, &kept) < 0) return false;
        Ref kept_ref(kept);
        return kept != nullptr && still_not_captured(value, kept);
    }

    // `_still_not_captured(value, type(value), kept)`; false on any error.
    bool still_not_captured(PyObject* value, PyObject* kept) {
        if (!PyTuple_Check(kept) || PyTuple_GET_SIZE(kept) < 4) return false;
        PyObject* kept_names = PyTuple_GET_ITEM(kept, 0);
        PyObject* watched = PyTuple_GET_ITEM(kept, 2);
        if (Py_TYPE(value)->tp_mro != PyTuple_GET_ITEM(kept, 1)) return false;
        if (!PyTuple_Check(kept_names) || !PyTuple_Check(watched)) return false;
        Ref token(PyObject_CallNoArgs(cache_token_.ptr()));
        if (!token || PyObject_RichCompareBool(token.get(), PyTuple_GET_ITEM(kept, 3), Py_EQ) != 1) return false;
        // The instance's own attributes, where a protocol test looks first.
        Ref own(PyObject_GenericGetAttr(value, names().dict));
        if (!own) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
        } else if (!PyDict_CheckExact(own.get())) {
            return false;
        }
        Py_ssize_t count = PyTuple_GET_SIZE(kept_names);
        if (own) {
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (PyDict_Contains(own.get(), PyTuple_GET_ITEM(kept_names, i)) != 0) return false;
            }
        }
        PyObject* hooks = class_hooks_.ptr();
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(watched); ++k) {
            PyObject* namespace_ = PyTuple_GET_ITEM(watched, k);
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (PySequence_Contains(namespace_, PyTuple_GET_ITEM(kept_names, i)) != 0) return false;
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(hooks); ++i) {
                if (PySequence_Contains(namespace_, PyTuple_GET_ITEM(hooks, i)) != 0) return false;
            }
        }
        return true;
    }

private:
    nb::object uncaptured_;
    nb::object uncaptured_unless_;
    nb::object cache_token_;
    nb::object class_hooks_;
};

// The scanner's PY_RETURN / PY_YIELD callback: a library's return into library code (dozens per call of a
// table method) is answered here; every other return goes to the scanner's `_returned`. It is registered
// as `callback` (a builtin taking its three arguments as they are passed): the interpreter calls it about
// eighty times per `.at` of a table, and a call through `__call__` costs more than the answer.
class ReturnSteps {
public:
    ReturnSteps(nb::object fallback, nb::object native_cell, nb::object release, nb::object thread_scans,
                nb::object scan_id, nb::object changes, nb::object verdicts, nb::object builder,
                nb::object previous_lines, long async_flags, unsigned long scanning_thread)
        : fallback_(std::move(fallback)), native_cell_(std::move(native_cell)), release_(std::move(release)),
          thread_scans_(std::move(thread_scans)), scan_id_(std::move(scan_id)), changes_(std::move(changes)),
          verdicts_(std::move(verdicts)), builder_(std::move(builder)), previous_lines_(std::move(previous_lines)),
          async_flags_(async_flags), scanning_thread_(scanning_thread) {
        if (!PyDict_CheckExact(changes_.ptr()) || !PyDict_CheckExact(verdicts_.ptr()) ||
            !PyDict_CheckExact(previous_lines_.ptr()))
            throw nb::type_error("changes, verdicts and previous_lines must be dicts");
    }
    ReturnSteps(const ReturnSteps&) = delete;
    ReturnSteps& operator=(const ReturnSteps&) = delete;

    nb::object call(nb::handle code, nb::handle offset, nb::handle value) {
        PyObject* answer = answer_event(code.ptr(), offset.ptr(), value.ptr());
        if (answer == nullptr) throw nb::python_error();
        return nb::steal(answer);
    }

    // Library returns into user code that need nothing are answered too (see the contract): what they read
    // of the scanner, its caches of types found not captured and its line plans.
    void answer_user_returns(nb::object scanner, nb::object uncaptured, nb::object uncaptured_unless,
                             nb::object walk_kinds, nb::object not_walked, nb::object line_plans,
                             nb::object cache_token, nb::object class_hooks) {
        if (!PySet_Check(uncaptured.ptr()) || !PyDict_Check(uncaptured_unless.ptr()) ||
            !PyDict_Check(walk_kinds.ptr()) || !PyDict_Check(line_plans.ptr()) ||
            !PyTuple_CheckExact(not_walked.ptr()) || !PyTuple_CheckExact(class_hooks.ptr()) ||
            !PyCallable_Check(cache_token.ptr()))
            throw nb::type_error("the type caches and line plans must be a set and dicts, the kinds and hooks tuples");
        types_.use(std::move(uncaptured), std::move(uncaptured_unless), std::move(cache_token), std::move(class_hooks));
        scanner_ = std::move(scanner);
        walk_kinds_ = std::move(walk_kinds);
        not_walked_ = std::move(not_walked);
        line_plans_ = std::move(line_plans);
        user_returns_ = true;
    }

    long user_returns_answered() const { return user_returns_answered_; }

    // A code object whose returns need no steps (the scanner's quiet key): each of its return locations is
    // switched off where it is met, by answering `disable` (the interpreter's DISABLE). Held until the steps go.
    void switch_off_returns(nb::object code, nb::object disable) {
        if (!PyCode_Check(code.ptr())) throw nb::type_error("a code object is needed");
        if (quiet_.insert(code.ptr()).second) quiet_held_.push_back(std::move(code));
        disable_ = std::move(disable);
    }

    // The returns of the scanner's plain quiet calls (``frames``: frame id -> frame, ``plain``: the plain
    // value types) are answered too, with armed line steps left armed: such a call changed nothing.
    void answer_plain_quiet(nb::object frames, nb::object plain) {
        if (!PyDict_CheckExact(frames.ptr()) || !PyAnySet_Check(plain.ptr()))
            throw nb::type_error("the plain quiet frames must be a dict, the plain types a set");
        plain_quiet_frames_ = std::move(frames);
        plain_types_ = std::move(plain);
    }

    // The event's answer (new reference), or nullptr with a Python error set.
    PyObject* answer_event(PyObject* code, PyObject* offset, PyObject* value) {
        (void)offset;
        return guarded([&]() -> PyObject* {
            if (plain_quiet_return(code, value)) Py_RETURN_NONE;
            // Armed line steps stay armed through a return answered here, which changes nothing they rest
            // on (`keeps_lines`); the scanner's steps find them released.
            if (!keeps_lines_ && !release_armed()) return nullptr;
            if (!quiet_.empty() && quiet_.count(code) != 0) return Py_NewRef(disable_.ptr());
#ifdef VEXO_INTERPRETER_FRAMES
            if (unseen_library_return(code)) Py_RETURN_NONE;
#endif
            PyFrameObject* frame = PyEval_GetFrame();  // borrowed: the returning frame
            if (frame == nullptr) Py_RETURN_NONE;
            if (library_return(frame)) Py_RETURN_NONE;
            if (PyErr_Occurred()) return nullptr;
            if (user_returns_ && quiet_user_return(frame, code, value)) {
                ++user_returns_answered_;
                Py_RETURN_NONE;
            }
            if (keeps_lines_ && !release_armed()) return nullptr;
            PyObject* arguments[] = {reinterpret_cast<PyObject*>(frame), code, value};
            return PyObject_Vectorcall(fallback_.ptr(), arguments, 3, nullptr);
        });
    }

    // The script's own code's returns answered too, where its frame's leaving steps have nothing to do
    // (the scanner's `user_code_returns`): what those steps read, the scanner's dicts by frame and code id.
    void answer_user_code_returns(nb::object plain_ran, nb::object read_statements, nb::object line_codes) {
        if (!PyDict_CheckExact(plain_ran.ptr()) || !PyDict_CheckExact(read_statements.ptr()) ||
            !PyDict_CheckExact(line_codes.ptr()))
            throw nb::type_error("the pending bindings and line codes must be dicts");
        plain_ran_ = std::move(plain_ran);
        read_statements_ = std::move(read_statements);
        line_codes_ = std::move(line_codes);
        user_code_ = true;
    }

    // Whether armed line steps stay armed through the returns answered here (the scanner's
    // `returns_keep_lines`); false releases them at every return not a plain quiet call's, the reference.
    void keep_lines(bool keep) { keeps_lines_ = keep; }

private:
    bool keeps_lines_ = false;

    // The native line steps released when armed; false with a Python error set.
    bool release_armed() {
        PyObject* cell = native_cell_.ptr();
        if (PyList_CheckExact(cell) && PyList_GET_SIZE(cell) > 1) {
            if (PyList_GET_ITEM(cell, 1) != Py_None) release_();
            return true;
        }
        Ref armed(PySequence_GetItem(cell, 1));
        if (!armed) return false;
        if (armed.get() != Py_None) {
            armed.reset(nullptr);
            release_();
        }
        return true;
    }

    // True when the return is a plain quiet call's with a plain value, on the scan's own thread (its
    // `scan_id` the scan's): its frame leaves the scanner's plain quiet frames, as `_returned` takes it.
    bool plain_quiet_return(PyObject* code, PyObject* value) {
        if (!plain_quiet_frames_ || PyDict_GET_SIZE(plain_quiet_frames_.ptr()) == 0) return false;
        if (!quiet_.empty() && quiet_.count(code) != 0) return false;
        int plain = PySet_Contains(plain_types_.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(value)));
        if (plain < 0) throw nb::python_error();
        if (plain == 0) return false;
        PyFrameObject* frame = PyEval_GetFrame();
        if (frame == nullptr) return false;
        Ref key(PyLong_FromVoidPtr(frame));
        if (!key) throw nb::python_error();
        PyObject* held = nullptr;
        if (PyDict_GetItemRef(plain_quiet_frames_.ptr(), key.get(), &held) < 0) throw nb::python_error();
        Ref held_ref(held);
        if (held != reinterpret_cast<PyObject*>(frame)) return false;
        PyObject* scan = nullptr;
        if (PyObject_GetOptionalAttr(thread_scans_.ptr(), names().scan_id, &scan) < 0) throw nb::python_error();
        Ref scan_ref(scan);
        if (scan == nullptr) return false;
        int same = PyObject_RichCompareBool(scan, scan_id_.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same == 0) return false;
        if (PyDict_DelItem(plain_quiet_frames_.ptr(), key.get()) < 0) throw nb::python_error();
        return true;
    }

    // True when the return only drops the frame's kept stacks (done here); false, with no error set, when
    // the scanner takes it.
    bool library_return(PyFrameObject* frame) {
        if (!on_scan_thread()) return false;
        Ref key;
        if (PyDict_GET_SIZE(changes_.ptr()) != 0) {
            key.reset(PyLong_FromVoidPtr(frame));
            if (!key) throw nb::python_error();
            int pending = PyDict_Contains(changes_.ptr(), key.get());
            if (pending < 0) throw nb::python_error();
            if (pending == 1) return false;
        }
        Ref frame_code(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        if (reinterpret_cast<PyCodeObject*>(frame_code.get())->co_flags & async_flags_) return false;
        PyFrameObject* caller = PyFrame_GetBack(frame);
        Ref caller_ref(reinterpret_cast<PyObject*>(caller));
        if (caller != nullptr) {
            Ref caller_code(reinterpret_cast<PyObject*>(PyFrame_GetCode(caller)));
            int library = library_.known(verdicts_.ptr(), caller_code.get());
            if (library < 0) throw nb::python_error();
            if (library == 0) return false;
        }
        drop_kept(frame, key);
        return true;
    }

    // The frame's kept stacks and last line go, as `_frame_gone` drops them (``key``: its id, or null).
    void drop_kept(PyFrameObject* frame, Ref& key) {
        Ref slots(PyObject_GetAttr(builder_.ptr(), names().slots));
        if (!slots) throw nb::python_error();
        bool plain_slots = PyDict_Check(slots.get());
        bool lines = PyDict_GET_SIZE(previous_lines_.ptr()) != 0;
        if (plain_slots && PyDict_GET_SIZE(slots.get()) == 0 && !lines) return;
        if (!key) {
            key.reset(PyLong_FromVoidPtr(frame));
            if (!key) throw nb::python_error();
        }
        if (plain_slots) {
            if (PyDict_Pop(slots.get(), key.get(), nullptr) < 0) throw nb::python_error();
        } else {
            Ref popped(PyObject_CallMethod(slots.get(), "pop", "OO", key.get(), Py_None));
            if (!popped) throw nb::python_error();
        }
        if (lines && PyDict_Pop(previous_lines_.ptr(), key.get(), nullptr) < 0) throw nb::python_error();
    }

    // The scanner's `_returned` of a library's return into user code that `_returns_nothing` finds needs
    // nothing, with what it answers from caches: true once the frame's kept stacks are dropped; false, with
    // nothing changed and no error set, whenever the scanner must take it (its steps then decide afresh).
    bool quiet_user_return(PyFrameObject* frame, PyObject* code, PyObject* value) {
        bool nothing = user_return_needs_nothing(frame, code, value);
        if (PyErr_Occurred()) {
            // The scanner's steps meet the same fault, and absorb it.
            PyErr_Clear();
            return false;
        }
        if (!nothing) return false;
        Ref key;
        drop_kept(frame, key);
        return true;
    }

    bool user_return_needs_nothing(PyFrameObject* frame, PyObject* code, PyObject* value) {
        // This scan's thread, its steps not running (`thread_scans.scan_id` is the scan's), returning from
        // code known not to be the user's, or from the user's own that leaves nothing to do.
        if (PyThread_get_thread_ident() != scanning_thread_) return false;
        if (library_.known(verdicts_.ptr(), code) != 1 && !user_code_leaves_nothing(frame, code)) return false;
        PyObject* scan = nullptr;
        if (PyObject_GetOptionalAttr(thread_scans_.ptr(), names().scan_id, &scan) < 0) return false;
        Ref scan_ref(scan);
        if (scan == nullptr || PyObject_RichCompareBool(scan, scan_id_.ptr(), Py_EQ) != 1) return false;
        if (PyDict_GET_SIZE(changes_.ptr()) != 0) {
            int pending = has_identity(changes_.ptr(), reinterpret_cast<PyObject*>(frame));
            if (pending != 0) return false;
        }
        Ref frame_code(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        auto* returning = reinterpret_cast<PyCodeObject*>(frame_code.get());
        if ((returning->co_flags & async_flags_) || !(returning->co_flags & CO_OPTIMIZED)) return false;
        // Its caller is known user code.
        Ref caller(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
        if (!caller) return false;
        auto* caller_frame = reinterpret_cast<PyFrameObject*>(caller.get());
        Ref caller_code(reinterpret_cast<PyObject*>(PyFrame_GetCode(caller_frame)));
        if (known_user(verdicts_.ptr(), caller_code.get()) != 1) return false;
        // No plain value held back for the store to take first, unless it stays held back (the return
        // reads nothing of the store: the next step that does takes it first).
        Ref held(PyObject_GetAttr(scanner_.ptr(), names().held_later));
        if (!held) return false;
        if (held.get() != Py_None) {
            Ref quick(PyObject_GetAttr(scanner_.ptr(), names().quick_held_values));
            if (!quick || quick.get() != Py_True) return false;
        }
        if (value == Py_None) return !types_.works_on_captured(frame);
        return plain(value) && assigns_target(caller_frame, caller_code.get()) == 0;
    }

    // The script's own optimized code whose frame's leaving steps have nothing to do (`user_code_returns`):
    // no bindings (`_plain_ran`, `_read_statements`) pending for the frame, its code's line events on.
    bool user_code_leaves_nothing(PyFrameObject* frame, PyObject* code) {
        if (!user_code_) return false;
        if (!(reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_OPTIMIZED)) return false;
        if (known_user(verdicts_.ptr(), code) != 1) return false;
        PyObject* frame_object = reinterpret_cast<PyObject*>(frame);
        if (PyDict_GET_SIZE(plain_ran_.ptr()) != 0 && has_identity(plain_ran_.ptr(), frame_object) != 0) return false;
        if (PyDict_GET_SIZE(read_statements_.ptr()) != 0 && has_identity(read_statements_.ptr(), frame_object) != 0)
            return false;
        return has_identity(line_codes_.ptr(), code) == 1;
    }

    // Whether `walk_kinds` holds the type with a kind the return walk leaves unless the line has a target.
    bool not_walked(PyObject* type) {
        PyObject* kind = nullptr;
        if (PyDict_GetItemRef(walk_kinds_.ptr(), type, &kind) < 0) return false;
        Ref kind_ref(kind);
        return kind != nullptr && PySequence_Contains(not_walked_.ptr(), kind) == 1;
    }

    // `_walked_as_tuple(type(value))`, while the scanner's `plain_named_tuples` is True.
    bool walked_as_tuple(PyObject* value) {
        if (!PyTuple_Check(value) || Py_TYPE(value)->tp_iter != PyTuple_Type.tp_iter) return false;
        Ref named(PyObject_GetAttr(scanner_.ptr(), names().plain_named_tuples));
        if (!named) {
            PyErr_Clear();
            return false;
        }
        return named.get() == Py_True;
    }

    // `_is_plain(value)`; false on any error.
    bool plain(PyObject* value, int depth = 0) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
        int found = PySet_Contains(types_.uncaptured(), type);
        if (found < 0) return false;
        if (found == 0) {
            PyObject* kept = nullptr;
            if (PyDict_GetItemRef(types_.uncaptured_unless(), type, &kept) < 0) return false;
            Ref kept_ref(kept);
            if (kept == nullptr || !types_.still_not_captured(value, kept)) return false;
        }
        if (not_walked(type)) return true;
        if (!PyTuple_CheckExact(value) && !PyList_CheckExact(value) && !walked_as_tuple(value)) return false;
        // Read once per value, and only for one holding a list or a tuple.
        int nested = -1;
        Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* member = PySequence_Fast_GET_ITEM(value, i);
            if (member == Py_None) continue;
            PyObject* member_type = reinterpret_cast<PyObject*>(Py_TYPE(member));
            if (PySet_Contains(types_.uncaptured(), member_type) == 1 && not_walked(member_type)) continue;
            if (depth >= kPlainNesting || (!PyTuple_CheckExact(member) && !PyList_CheckExact(member))) return false;
            if (nested < 0) {
                Ref flag(PyObject_GetAttr(scanner_.ptr(), names().plain_nested_containers));
                if (!flag) {
                    PyErr_Clear();
                    return false;
                }
                nested = flag.get() == Py_True;
            }
            if (!nested || !plain(member, depth + 1)) return false;
        }
        return true;
    }

    // `_PLAIN_NESTING`: how deep `plain` looks into lists and tuples held by one.
    static constexpr int kPlainNesting = 2;

    // `_assigns_capture_target(caller)` from the line's plan as kept: 0 no, 1 yes, -1 unknown here (no plan
    // kept, or no answer kept for the scope's target count).
    int assigns_target(PyFrameObject* caller, PyObject* caller_code) {
        Ref key(Py_BuildValue("(Ni)", PyLong_FromVoidPtr(caller_code), PyFrame_GetLasti(caller)));
        if (!key) return -1;
        PyObject* plan = nullptr;
        if (PyDict_GetItemRef(line_plans_.ptr(), key.get(), &plan) <= 0) return -1;
        Ref plan_ref(plan);
        Ref plan_code(PyObject_GetAttr(plan, names().code));
        Ref plan_globals(PyObject_GetAttr(plan, names().globals));
        Ref frame_globals(PyFrame_GetGlobals(caller));
        if (!plan_code || plan_code.get() != caller_code || !plan_globals || plan_globals.get() != frame_globals.get())
            return -1;
        Ref node(PyObject_GetAttr(plan, names().node));
        if (!node) return -1;
        if (node.get() == Py_None) return 0;
        Ref scope(PyObject_GetAttr(plan, names().scope));
        if (!scope) return -1;
        if (scope.get() == Py_None) return 0;
        Ref kept(PyObject_GetAttr(plan, names().assigns_target));
        if (!kept || !PyTuple_Check(kept.get()) || PyTuple_GET_SIZE(kept.get()) != 2) return -1;
        // A statement reading values out of the call's result (``h().frame * 2``), or not yet known not to:
        // the scanner's return steps look at the value.
        Ref steps(PyObject_GetAttr(plan, names().steps_after));
        if (!steps) {
            PyErr_Clear();
            return -1;
        }
        if (!PyTuple_CheckExact(steps.get()) || PyTuple_GET_SIZE(steps.get()) != 0) return -1;
        Ref parser(PyObject_GetAttr(plan, names().parser));
        if (!parser) return -1;
        Ref targets(PyObject_GetAttr(parser.get(), names().locals_to_capture));
        if (!targets || !PyDict_Check(targets.get())) return -1;
        PyObject* entry = nullptr;
        if (PyDict_GetItemRef(targets.get(), scope.get(), &entry) < 0) return -1;
        Ref entry_ref(entry);
        Py_ssize_t count = 0;
        if (entry != nullptr) {
            count = PyObject_Length(entry);
            if (count < 0) return -1;
        }
        Py_ssize_t kept_count = PyLong_AsSsize_t(PyTuple_GET_ITEM(kept.get(), 0));
        if (kept_count == -1 && PyErr_Occurred()) return -1;
        if (kept_count != count) return -1;
        int answer = PyObject_IsTrue(PyTuple_GET_ITEM(kept.get(), 1));
        return answer < 0 ? -1 : answer;
    }

#ifdef VEXO_INTERPRETER_FRAMES
    // `library_return` for a returning frame that has no frame object: no map of the scanner holds it (they
    // are keyed by frame objects), so it is answered when it is this scan's, not a generator's or
    // coroutine's, and its caller is known library code. False, with no error set, leaves it to the whole way.
    bool unseen_library_return(PyObject* code) {
        PyThreadState* thread = PyThreadState_GetUnchecked();
        _PyInterpreterFrame* returning = thread == nullptr ? nullptr : thread->current_frame;
        if (returning == nullptr || returning->frame_obj != nullptr || _PyFrame_IsIncomplete(returning) ||
            returning->f_executable != code || !PyCode_Check(code))
            return false;
        if (reinterpret_cast<PyCodeObject*>(code)->co_flags & async_flags_) return false;
        _PyInterpreterFrame* caller = returning->previous;
        while (caller != nullptr && _PyFrame_IsIncomplete(caller)) caller = caller->previous;
        if (caller == nullptr || !PyCode_Check(caller->f_executable)) return false;
        PyObject* caller_code = caller->f_executable;
        if (!on_scan_thread()) return false;
        int library = library_.known(verdicts_.ptr(), caller_code);
        if (library < 0) throw nb::python_error();
        return library == 1;
    }
#endif

    // The scanning thread is always this scan's, busy or not (a busy thread runs the scanner's own steps,
    // whose returns need nothing either); another thread is when its `thread_scans.scan_id` says so.
    bool on_scan_thread() {
        if (PyThread_get_thread_ident() == scanning_thread_) return true;
        PyObject* scan = nullptr;
        if (PyObject_GetOptionalAttr(thread_scans_.ptr(), names().scan_id, &scan) < 0) throw nb::python_error();
        Ref scan_ref(scan);
        if (scan == nullptr) return false;  // None: not this scan's thread, as far as it knows
        int same = PyObject_RichCompareBool(scan, scan_id_.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        return same == 1;
    }

    nb::object plain_quiet_frames_;
    nb::object plain_types_;
    nb::object fallback_;
    nb::object native_cell_;
    nb::object release_;
    nb::object thread_scans_;
    nb::object scan_id_;
    nb::object changes_;
    nb::object verdicts_;
    nb::object builder_;
    nb::object previous_lines_;
    long async_flags_;
    unsigned long scanning_thread_;
    LibraryCodes library_;
    // Set by `answer_user_returns`.
    bool user_returns_ = false;
    long user_returns_answered_ = 0;
    nb::object scanner_;
    NotCapturedTypes types_;
    nb::object walk_kinds_;
    nb::object not_walked_;
    nb::object line_plans_;
    // Set by `answer_user_code_returns`.
    bool user_code_ = false;
    nb::object plain_ran_;
    nb::object read_statements_;
    nb::object line_codes_;
    // Set by `switch_off_returns`.
    std::unordered_set<PyObject*> quiet_;
    std::vector<nb::object> quiet_held_;
    nb::object disable_;
};

// The builtin's function: `Steps::answer_event` of the object it is bound to, given its arguments as the
// interpreter passes them.
template <class Steps, Py_ssize_t Count>
PyObject* steps_event(PyObject* self, PyObject* const* arguments, Py_ssize_t count) {
    if (count != Count) {
        PyErr_Format(PyExc_TypeError, "the callback takes %zd arguments (%zd given)", Count, count);
        return nullptr;
    }
    if constexpr (Count == 2) {
        return nb::inst_ptr<Steps>(self)->answer_event(arguments[0], arguments[1]);
    } else {
        return nb::inst_ptr<Steps>(self)->answer_event(arguments[0], arguments[1], arguments[2]);
    }
}

PyMethodDef line_steps_callback = {"callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                       steps_event<LineSteps, 2>)),
                                   METH_FASTCALL, "The LINE callback: (code, line)."};

PyMethodDef return_steps_callback = {"callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                         steps_event<ReturnSteps, 3>)),
                                     METH_FASTCALL, "The PY_RETURN and PY_YIELD callback: (code, offset, value)."};

// `quiet_callees_hold(guards)`: each (module globals, name, function, code) still as it was taken.
bool callees_hold(PyObject* guards) {
    if (!PyTuple_CheckExact(guards)) return false;
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(guards); ++at) {
        PyObject* guard = PyTuple_GET_ITEM(guards, at);
        if (!PyTuple_CheckExact(guard) || PyTuple_GET_SIZE(guard) != 4) return false;
        PyObject* module = PyTuple_GET_ITEM(guard, 0);
        PyObject* function = PyTuple_GET_ITEM(guard, 2);
        if (!PyDict_Check(module) || !PyFunction_Check(function)) return false;
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(module, PyTuple_GET_ITEM(guard, 1), &found) < 0) throw nb::python_error();
        Ref found_ref(found);
        if (found != function || PyFunction_GetCode(function) != PyTuple_GET_ITEM(guard, 3)) return false;
    }
    return true;
}

// The monitoring scanner's PY_START callback: a plain quiet call (the scanner's `_plain_quiet_call`) from a
// receiving point a call of the same function was taken at before is answered here; every other start goes
// to `fallback(code, offset)` (the scanner's `monitor_call`) unchanged.
class StartSteps {
public:
    StartSteps(nb::object fallback, nb::object scanner, nb::object results, nb::object thread_scans,
               nb::object scan_id, nb::object codes, nb::object points, nb::object refused, nb::object frames,
               nb::object plain_types, long async_flags, unsigned long scanning_thread)
        : fallback_(std::move(fallback)), scanner_(std::move(scanner)), results_(std::move(results)),
          thread_scans_(std::move(thread_scans)), scan_id_(std::move(scan_id)), codes_(std::move(codes)),
          points_(std::move(points)), refused_(std::move(refused)), frames_(std::move(frames)),
          plain_types_(std::move(plain_types)), async_flags_(async_flags), scanning_thread_(scanning_thread) {
        if (!PyDict_CheckExact(codes_.ptr()) || !PyDict_CheckExact(points_.ptr()) ||
            !PyDict_CheckExact(refused_.ptr()) || !PyDict_CheckExact(frames_.ptr()) ||
            !PyAnySet_Check(plain_types_.ptr()))
            throw nb::type_error("codes, points, refused and frames must be dicts, the plain types a set");
    }
    StartSteps(const StartSteps&) = delete;
    StartSteps& operator=(const StartSteps&) = delete;

    long answered() const { return answered_; }

    nb::object call(nb::handle code, nb::handle offset) {
        PyObject* answer = answer_event(code.ptr(), offset.ptr());
        if (answer == nullptr) throw nb::python_error();
        return nb::steal(answer);
    }

    // The event's answer (new reference), or nullptr with a Python error set.
    PyObject* answer_event(PyObject* code, PyObject* offset) {
        return guarded([&]() -> PyObject* {
            if (PyDict_GET_SIZE(points_.ptr()) != 0 && plain_quiet(code)) {
                ++answered_;
                Py_RETURN_NONE;
            }
            if (PyErr_Occurred()) return nullptr;
            PyObject* arguments[] = {code, offset};
            return PyObject_Vectorcall(fallback_.ptr(), arguments, 2, nullptr);
        });
    }

private:
    // The dict's value under id(``object``) (new reference), or null (no error) when it holds none.
    static Ref by_identity(PyObject* dict, PyObject* object) {
        Ref key(PyLong_FromVoidPtr(object));
        if (!key) throw nb::python_error();
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(dict, key.get(), &value) < 0) throw nb::python_error();
        return Ref(value);
    }

    // Whether the start is a plain quiet call taken here (its frame noted as the scanner notes it); false,
    // with nothing changed, when the scanner takes it.
    bool plain_quiet(PyObject* code) {
        if (PyThread_get_thread_ident() != scanning_thread_) return false;
        {
            PyObject* scan = nullptr;
            if (PyObject_GetOptionalAttr(thread_scans_.ptr(), names().scan_id, &scan) < 0) throw nb::python_error();
            Ref scan_ref(scan);
            if (scan == nullptr) return false;
            int same = PyObject_RichCompareBool(scan, scan_id_.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (same == 0) return false;
        }
        // A quiet function met before: (code, parser, scope), the parser None once it was handed a recorded value.
        Ref known = by_identity(codes_.ptr(), code);
        if (!known || !PyTuple_CheckExact(known.get()) || PyTuple_GET_SIZE(known.get()) < 2 ||
            PyTuple_GET_ITEM(known.get(), 0) != code || PyTuple_GET_ITEM(known.get(), 1) == Py_None)
            return false;
        if (PyTuple_GET_SIZE(known.get()) > 3 && !callees_plain(PyTuple_GET_ITEM(known.get(), 3))) return false;
        auto* function = reinterpret_cast<PyCodeObject*>(code);
        if (function->co_flags & async_flags_) return false;
        PyFrameObject* frame = PyEval_GetFrame();
        if (frame == nullptr) return false;
        Ref frame_code(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        if (frame_code.get() != code) return false;
        PyFrameObject* caller = PyFrame_GetBack(frame);
        Ref caller_ref(reinterpret_cast<PyObject*>(caller));
        if (caller == nullptr) return false;
        Ref caller_code(reinterpret_cast<PyObject*>(PyFrame_GetCode(caller)));
        Ref receiving(Py_BuildValue("(Ni)", PyLong_FromVoidPtr(caller_code.get()), PyFrame_GetLasti(caller)));
        if (!receiving) throw nb::python_error();
        // The receiving point a call was taken at: (caller code, the scope's targets, the scope, their count
        // then or -1, the callee's targets, the callee's scope).
        PyObject* point = nullptr;
        if (PyDict_GetItemRef(points_.ptr(), receiving.get(), &point) < 0) throw nb::python_error();
        Ref point_ref(point);
        if (point == nullptr || !PyTuple_CheckExact(point) || PyTuple_GET_SIZE(point) != 6 ||
            PyTuple_GET_ITEM(point, 0) != caller_code.get())
            return false;
        PyObject* refused = nullptr;
        if (PyDict_GetItemRef(refused_.ptr(), receiving.get(), &refused) < 0) throw nb::python_error();
        Ref refused_ref(refused);
        if (refused == caller_code.get()) return false;
        Py_ssize_t count = PyLong_AsSsize_t(PyTuple_GET_ITEM(point, 3));
        if (count == -1 && PyErr_Occurred()) throw nb::python_error();
        if (count >= 0 && targets_of(PyTuple_GET_ITEM(point, 1), PyTuple_GET_ITEM(point, 2)) != count) return false;
        if (targets_of(PyTuple_GET_ITEM(point, 4), PyTuple_GET_ITEM(point, 5)) != 0) return false;
        {
            PyObject* held = nullptr;
            if (PyObject_GetOptionalAttr(scanner_.ptr(), names().held_later, &held) < 0) throw nb::python_error();
            Ref held_ref(held);
            if (held == nullptr || held != Py_None) return false;
        }
        {
            Ref closed(PyObject_GetAttr(scanner_.ptr(), names().line_codes_closed));
            if (!closed) throw nb::python_error();
            if (closed.get() != Py_False) return false;
            Ref line_codes(PyObject_GetAttr(scanner_.ptr(), names().line_codes));
            if (!line_codes || !PyDict_Check(line_codes.get())) throw nb::python_error();
            int lines = has_identity(line_codes.get(), code);
            if (lines != 0) {
                if (lines < 0) throw nb::python_error();
                return false;
            }
        }
        Ref by_object(PyObject_GetAttr(results_.ptr(), names().by_object));
        if (!by_object || !PyDict_Check(by_object.get())) throw nb::python_error();
        const KnownIds known_ids(by_object.get());
        // Each local a plain value the store does not know; anything else, and the scanner notes that the
        // function was handed a recorded value.
        auto plain_unknown = [&](PyObject* value) -> bool {
            int plain = PySet_Contains(plain_types_.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(value)));
            if (plain < 0) throw nb::python_error();
            if (plain == 0) return false;
            int known_value = known_ids.contains(value);
            if (known_value < 0) throw nb::python_error();
            return known_value == 0;
        };
        int all_plain = each_local(frame, plain_unknown);
        if (all_plain < 0) throw nb::python_error();
        if (all_plain == 0) return false;
        Ref key(PyLong_FromVoidPtr(frame));
        if (!key || PyDict_SetItem(frames_.ptr(), key.get(), reinterpret_cast<PyObject*>(frame)) < 0)
            throw nb::python_error();
        return true;
    }

    // The guards hold, and each function they name is one of the plain quiet functions met (its entry's
    // parser not None): its calls from the function are plain quiet calls too.
    bool callees_plain(PyObject* guards) {
        if (!callees_hold(guards)) return false;
        for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(guards); ++at) {
            Ref entry = by_identity(codes_.ptr(), PyTuple_GET_ITEM(PyTuple_GET_ITEM(guards, at), 3));
            if (!entry || !PyTuple_CheckExact(entry.get()) || PyTuple_GET_SIZE(entry.get()) < 2 ||
                PyTuple_GET_ITEM(entry.get(), 0) != PyTuple_GET_ITEM(PyTuple_GET_ITEM(guards, at), 3) ||
                PyTuple_GET_ITEM(entry.get(), 1) == Py_None)
                return false;
        }
        return true;
    }

    // How many capture targets ``targets`` (scope -> targets) holds for ``scope``.
    static Py_ssize_t targets_of(PyObject* targets, PyObject* scope) {
        PyObject* held = nullptr;
        if (PyDict_Check(targets)) {
            if (PyDict_GetItemRef(targets, scope, &held) < 0) throw nb::python_error();
        } else if (PyMapping_GetOptionalItem(targets, scope, &held) < 0) {
            throw nb::python_error();
        }
        if (held == nullptr) return 0;
        Ref held_ref(held);
        Py_ssize_t size = PyObject_Length(held);
        if (size < 0) throw nb::python_error();
        return size;
    }

    nb::object fallback_;
    nb::object scanner_;
    nb::object results_;
    nb::object thread_scans_;
    nb::object scan_id_;
    nb::object codes_;
    nb::object points_;
    nb::object refused_;
    nb::object frames_;
    nb::object plain_types_;
    long async_flags_;
    unsigned long scanning_thread_;
    long answered_ = 0;
};

PyMethodDef start_steps_callback = {"callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                        steps_event<StartSteps, 2>)),
                                    METH_FASTCALL, "The PY_START callback: (code, offset)."};

// The profile hook's profile function: a library's call or return inside library code is answered here, and
// once given the scanner's caches, a library's call from or return into a user frame whose statement is
// steady; every other event goes to the scanner's `profiler`.
class ProfileSteps {
public:
    ProfileSteps(nb::object fallback, nb::object scanner, nb::object verdicts, nb::object tracked,
                 nb::object read_lines, nb::object kept_stacks)
        : fallback_(std::move(fallback)), scanner_(std::move(scanner)), verdicts_(std::move(verdicts)),
          tracked_(std::move(tracked)), read_lines_(std::move(read_lines)), kept_stacks_(std::move(kept_stacks)) {
        if (!PyDict_CheckExact(verdicts_.ptr()) || !PyDict_CheckExact(tracked_.ptr()) ||
            !PyDict_CheckExact(read_lines_.ptr()) || !PyDict_CheckExact(kept_stacks_.ptr()))
            throw nb::type_error("verdicts, tracked, read_lines and kept_stacks must be dicts");
        // Read once: the scanner sets both when it is made (the handlers' dict may gain entries later).
        Ref skip(PyObject_GetAttr(scanner_.ptr(), names().skip_paths));
        if (!skip) throw nb::python_error();
        skips_libraries_ = skip.get() != Py_None;
        handlers_ = nb::steal(PyObject_GetAttr(scanner_.ptr(), names().handlers));
        if (!handlers_.is_valid()) throw nb::python_error();
    }

    nb::object call(nb::handle frame, nb::handle event, nb::handle arg) {
        PyObject* answer = answer_event(frame.ptr(), event.ptr(), arg.ptr());
        if (answer == nullptr) throw nb::python_error();
        return nb::steal(answer);
    }

    // A library's calls from and returns into a steady user statement are answered too (see the contract):
    // what they read of the scanner's frame changes and its caches of types found not captured.
    void answer_user_events(nb::object frame_changes, nb::object uncaptured, nb::object uncaptured_unless,
                            nb::object cache_token, nb::object class_hooks, nb::object skipped, nb::object walked,
                            long resumable) {
        if (!PyDict_CheckExact(frame_changes.ptr()) || !PyTuple_CheckExact(skipped.ptr()) ||
            !PyTuple_CheckExact(walked.ptr()))
            throw nb::type_error("frame_changes must be a dict, skipped and walked tuples of types");
        types_.use(std::move(uncaptured), std::move(uncaptured_unless), std::move(cache_token), std::move(class_hooks));
        frame_changes_ = std::move(frame_changes);
        skipped_ = std::move(skipped);
        walked_ = std::move(walked);
        resumable_ = resumable;
        user_events_ = true;
    }

    // Calls from a user frame whose statement moves to one `inert_lines` holds are answered too (see the
    // contract): code id -> (code, line -> (statement, binds)), filled by the scanner.
    void answer_inert_switches(nb::object inert_lines, nb::object data_state, nb::object viewable) {
        if (!PyDict_CheckExact(inert_lines.ptr())) throw nb::type_error("inert_lines must be a dict");
        if (!PyType_Check(data_state.ptr()) || !PyTuple_CheckExact(viewable.ptr()))
            throw nb::type_error("data_state must be a type, viewable a tuple of types");
        inert_lines_ = std::move(inert_lines);
        data_state_ = std::move(data_state);
        viewable_ = std::move(viewable);
    }

    long user_events_answered() const { return user_events_answered_; }

    // The scanner's quiet keys (code id -> code), read by the returns into a binding statement.
    void answer_quiet_returns(nb::object quiet_codes) {
        if (!PyDict_CheckExact(quiet_codes.ptr())) throw nb::type_error("quiet_codes must be a dict");
        quiet_codes_ = std::move(quiet_codes);
    }

    // The scanner's plain quiet functions (code id -> code, filled by `profile_call`): a call of one whose
    // locals all hold numbers or texts the store does not know is answered as a library's call from, and
    // return into, a steady user statement, with the caller's naming settled and no binding at the return.
    // ``guards``: code id -> what such a function's calls of its module's quiet functions rest on
    // (`quiet_callee_guards`), for those that call any: each call is answered while they hold, and the calls
    // it makes of plain quiet functions, and their returns into it, are answered with it.
    void answer_plain_quiet(nb::object plain_codes, nb::object guards) {
        if (!PyDict_CheckExact(plain_codes.ptr()) || !PyDict_CheckExact(guards.ptr()))
            throw nb::type_error("plain_codes and guards must be dicts");
        plain_codes_ = std::move(plain_codes);
        plain_guards_ = std::move(guards);
        plain_callers_.clear();
    }

    // Its scan has ended: every later event goes to `fallback` (a thread still running takes the profile
    // function off there), none is answered with the maps the next scan fills.
    void retire() {
        retired_ = true;
        quiet_user_.reset();
    }

    // `_capture_local_variable_names(frame)` past its plain targets would change nothing (the test the
    // native returns into a user frame make): every local holding a recorded value of a captured type
    // already names its state and the frame's stack is kept for its line. False, with no error set, when
    // the steps must run.
    bool names_settled(nb::handle frame_object) {
        if (!PyFrame_Check(frame_object.ptr())) return false;
        auto* frame = reinterpret_cast<PyFrameObject*>(frame_object.ptr());
        int line = PyFrame_GetLineNumber(frame);
        bool settled = line >= 0 && naming_settled(frame, line);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return settled;
    }

    // The event's answer (new reference), or nullptr with a Python error set.
    PyObject* answer_event(PyObject* frame, PyObject* event, PyObject* arg) {
        return guarded([&]() -> PyObject* {
            if (!retired_ && answered(frame, event, arg)) Py_RETURN_NONE;
            if (PyErr_Occurred()) return nullptr;
            // The scanner's steps run: no later event repeats one answered before them.
            quiet_user_.reset();
            ++handed_on_;
            PyObject* arguments[] = {frame, event, arg};
            return PyObject_Vectorcall(fallback_.ptr(), arguments, 3, nullptr);
        });
    }

private:
    // ``name`` is interned: so are the interpreter's event names, which then equal it only when they are it.
    static bool is_event(PyObject* event, PyObject* name) {
        if (event == name) return true;
        if (!PyUnicode_CheckExact(event) || PyUnicode_CHECK_INTERNED(event)) return false;
        return PyUnicode_Compare(event, name) == 0;
    }

    // True when the event needs nothing of the scanner; false, with no error set, when `profiler` takes it.
    bool answered(PyObject* frame_object, PyObject* event, PyObject* arg) {
        bool call = is_event(event, names().call_event);
        bool ret = !call && is_event(event, names().return_event);
        // The return of the plain quiet call answered at the event just before: its frame ran no call.
        follows_plain_call_ = ret && plain_called_ != nullptr && plain_called_ == frame_object;
        plain_called_ = nullptr;
        if (ret && !plain_callers_.empty() && plain_callers_.back().first == frame_object) {
            // Its return, with every event since its call answered here (the calls it made): nothing ran in
            // Python since, as at the return of a call answered at the event just before.
            follows_plain_call_ = follows_plain_call_ || plain_callers_.back().second == handed_on_;
            plain_callers_.pop_back();
        }
        if (!call && !ret) {
            // A builtin the frame calls (`sorted`): until it returns, the frame runs nothing of its own.
            if (is_event(event, names().c_call_event)) {
                in_builtin_ = frame_object;
            } else if (frame_object == in_builtin_) {
                in_builtin_ = nullptr;
            }
        }
        if (quiet_user_.is_valid()) {
            // The quiet function whose return into this user frame was answered last, called again by the
            // builtin the frame runs (nothing else ran in Python since), or returning a number or a text
            // from that call: the answer is the last one's.
            if ((call || ret) && repeated_quiet_event(frame_object, call, arg)) return true;
            // A plain quiet call made by the one that builtin made, and its return, are answered inside it
            // (an event not answered ends the repeat all the same, at `answer_event`).
            if (!(call || ret) || !made_by_plain(frame_object)) quiet_user_.reset();
            if (PyErr_Occurred()) return false;
        }
        if (!call && !ret) {
            // No handler for the interpreter's other events (a C function's call or return, an exception).
            if (!PyDict_CheckExact(handlers_.ptr())) return false;
            int handled = PyDict_Contains(handlers_.ptr(), event);
            if (handled < 0) throw nb::python_error();
            return handled == 0;
        }
        if (!PyFrame_Check(frame_object) || !skips_libraries_) return false;
        auto* frame = reinterpret_cast<PyFrameObject*>(frame_object);
        Ref code(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        int library = library_.known(verdicts_.ptr(), code.get());
        if (library < 0) throw nb::python_error();
        // A plain quiet call of the script's: its own steps would change nothing, its caller's are a library
        // call's (model handlers find no model among plain values).
        bool plain = false;
        if (library == 0) {
            plain = plain_quiet_frame(frame, code.get());
            if (!plain) return false;
        }
        if (call && !plain) {
            // A model method's start goes to its handler.
            int tracked = PyDict_Contains(tracked_.ptr(), reinterpret_cast<PyCodeObject*>(code.get())->co_name);
            if (tracked < 0) throw nb::python_error();
            if (tracked == 1) return false;
        }
        Ref back(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
        if (plain && back && !plain_callers_.empty() && plain_callers_.back().first == back.get())
            return called_by_plain(frame, code.get(), call, arg);
        if (!back) {
            if (!call || plain) return false;
        } else {
            auto* back_frame = reinterpret_cast<PyFrameObject*>(back.get());
            Ref back_code(reinterpret_cast<PyObject*>(PyFrame_GetCode(back_frame)));
            int back_library = library_.known(verdicts_.ptr(), back_code.get());
            if (back_library < 0) throw nb::python_error();
            if (back_library == 0) {
                if (!user_events_) return false;
                bool quiet = quiet_user_event(frame, code.get(), back_frame, back_code.get(), call, arg, plain);
                if (PyErr_Occurred()) {
                    // The scanner's steps meet the same fault, and absorb it.
                    PyErr_Clear();
                    return false;
                }
                if (quiet) {
                    ++user_events_answered_;
                    if (call && plain && calls_quiet(code.get()))
                        plain_callers_.emplace_back(frame_object, handed_on_);
                    if (!call && back.get() == in_builtin_ && (plain ? scalar(arg) : quiet_scalar(code.get(), arg))) {
                        // Its next call from the same place, and that call's return, need nothing either (a
                        // plain quiet call's but its locals, handed by the builtin).
                        quiet_user_ = nb::borrow(back.get());
                        quiet_code_ = code.get();
                        quiet_lasti_ = PyFrame_GetLasti(back_frame);
                        quiet_called_ = false;
                        quiet_plain_ = plain;
                    }
                }
                return quiet;
            }
            // Called by a library: the scanner's steps take it.
            if (plain) return false;
        }
        if (call) return true;
        Ref key(PyLong_FromVoidPtr(frame_object));
        if (!key) throw nb::python_error();
        int reading = PyDict_Contains(read_lines_.ptr(), key.get());
        if (reading < 0) throw nb::python_error();
        if (reading == 1) return false;
        if (PyDict_Pop(kept_stacks_.ptr(), key.get(), nullptr) < 0) throw nb::python_error();
        return true;
    }

    // A library frame's call from, or return into, the user frame ``user``: true, once a return's frame has
    // its kept stacks dropped, when `profile_call` or `profile_return` would change nothing; false (an error
    // may be set) with nothing changed otherwise.
    bool quiet_user_event(PyFrameObject* frame, PyObject* code, PyFrameObject* user, PyObject* user_code, bool call,
                          PyObject* value, bool plain = false) {
        if (known_user(verdicts_.ptr(), user_code) != 1) return false;
        Ref kept;
        int line = line_of(user);
        // A user function's call and return name the caller's locals too (`_capture_local_variable_names`):
        // at the return of a call answered at the event before, nothing ran that could change them. A return
        // leaves the callee's changes behind (`_in_place_steps` leaving): none are kept for it.
        if (plain) {
            if (line < 0) return false;
            if (!follows_plain_call_ && !naming_settled(user, line)) return false;
            if (!call && has_identity(frame_changes_.ptr(), reinterpret_cast<PyObject*>(frame)) != 0) return false;
        }
        if (!steady(user, line, kept)) {
            bool switched = call && inert_lines_.is_valid() && inert_switch(user, user_code, line);
            if (switched && plain) plain_called_ = reinterpret_cast<PyObject*>(frame);
            return switched;
        }
        if (call) {
            // Not a model method (checked), and not user code (or a plain quiet call): no capture at its start.
            if (plain) plain_called_ = reinterpret_cast<PyObject*>(frame);
            return true;
        }
        // `_reads_of_returning`: a library frame's reads are not kept, unless its identity is a user frame's.
        if (!(reinterpret_cast<PyCodeObject*>(code)->co_flags & resumable_)) {
            if (has_identity(read_lines_.ptr(), reinterpret_cast<PyObject*>(frame)) != 0) return false;
        }
        if (value == Py_None && types_.works_on_captured(frame)) return false;
        if (PyErr_Occurred() || !returns_nothing_captured(value)) return false;
        // `_copy_before_bound`: the statement binds no name, or a quiet key handed back a number or a text
        // (no array it binds), and ran nothing that changes a value.
        Ref binds(PyObject_GetAttr(kept.get(), names().binds));
        if (!binds || (binds.get() != Py_False && (plain || !quiet_scalar(code, value)))) return false;
        if (!plain && !naming_settled(user, line)) return false;
        Ref key(PyLong_FromVoidPtr(frame));
        if (!key || PyDict_Pop(kept_stacks_.ptr(), key.get(), nullptr) < 0) return false;
        return true;
    }

    // A call from ``frame`` (user code), which has moved to ``line`` since its last event: true, once the
    // frame's last line and its statement's entry are set as `_record_read_values` and `_in_place_steps`
    // would set them, when those steps would do nothing else. No value read in between is looked for (the
    // frame has no last line of its own kept, it came back to the line, or no line from its last one up to
    // this one reads a value out of a variable), no change is pending, and the line's statement is inert
    // as the scanner noted (the same parser: a frame of text run with no module spec, or of a file), or
    // writes only through its own targets into values whose state under the frame's stack is the
    // statement's own from an earlier run (`_copy_changed` and `_copy_reached` find nothing); false (an
    // error may be set) with nothing changed otherwise.
    bool inert_switch(PyFrameObject* frame, PyObject* code, int line) {
        if (line < 0) return false;
        Ref key(PyLong_FromVoidPtr(frame));
        if (!key) return false;
        // The frame's last line, when `read_lines` keeps one of its own (another frame's entry, or none, is
        // only replaced).
        bool own_last = false;
        long last = 0;
        {
            PyObject* entry = nullptr;
            int found = PyDict_GetItemRef(read_lines_.ptr(), key.get(), &entry);
            if (found < 0) return false;
            Ref entry_ref(entry);
            if (found == 1) {
                if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2 ||
                    !PyLong_CheckExact(PyTuple_GET_ITEM(entry, 1)))
                    return false;
                if (PyTuple_GET_ITEM(entry, 0) == reinterpret_cast<PyObject*>(frame)) {
                    own_last = true;
                    last = PyLong_AsLong(PyTuple_GET_ITEM(entry, 1));
                    if (last == -1 && PyErr_Occurred()) return false;
                }
            }
        }
        PyObject* changes = nullptr;
        if (PyDict_GetItemRef(frame_changes_.ptr(), key.get(), &changes) <= 0) return false;
        Ref kept(changes);
        {
            Ref owner(PyObject_GetAttr(changes, names().frame));
            if (!owner || owner.get() != reinterpret_cast<PyObject*>(frame)) return false;
        }
        Ref pending(PyObject_GetAttr(changes, names().pending));
        if (!pending || !PyDict_CheckExact(pending.get()) || PyDict_GET_SIZE(pending.get()) != 0) return false;
        // The line's statement, as noted for the code: (statement, binds) for a line noted as inert, or
        // (statement, binds, the last line before it that reads a value out of a variable, (its function's
        // name, whether that is the module's), None or (the variables it changes, its targets' chains)).
        Ref code_key(PyLong_FromVoidPtr(code));
        if (!code_key) return false;
        PyObject* noted = nullptr;
        if (PyDict_GetItemRef(inert_lines_.ptr(), code_key.get(), &noted) <= 0) return false;
        Ref noted_ref(noted);
        if (!PyTuple_CheckExact(noted) || PyTuple_GET_SIZE(noted) != 2 || PyTuple_GET_ITEM(noted, 0) != code ||
            !PyDict_CheckExact(PyTuple_GET_ITEM(noted, 1)))
            return false;
        Ref number(PyLong_FromLong(line));
        if (!number) return false;
        PyObject* plan = nullptr;
        if (PyDict_GetItemRef(PyTuple_GET_ITEM(noted, 1), number.get(), &plan) <= 0) return false;
        Ref plan_ref(plan);
        if (!PyTuple_CheckExact(plan) || (PyTuple_GET_SIZE(plan) != 2 && PyTuple_GET_SIZE(plan) != 5)) return false;
        bool full = PyTuple_GET_SIZE(plan) == 5;
        if (own_last && last < line) {
            // Moved on: `_record_read_values` looks at the lines in between for a value read out of a variable.
            if (!full || !PyLong_CheckExact(PyTuple_GET_ITEM(plan, 2))) return false;
            long reading = PyLong_AsLong(PyTuple_GET_ITEM(plan, 2));
            if (reading == -1 && PyErr_Occurred()) return false;
            if (reading >= last) return false;
        }
        // A frame of text is named by its module's spec when it has one: another file's statements.
        auto* function = reinterpret_cast<PyCodeObject*>(code);
        if (PyUnicode_Check(function->co_filename) && PyUnicode_CompareWithASCIIString(function->co_filename, "<string>") == 0) {
            Ref globals(PyFrame_GetGlobals(frame));
            PyObject* spec = nullptr;
            if (!globals || PyDict_GetItemRef(globals.get(), names().spec, &spec) < 0) return false;
            Ref spec_ref(spec);
            if (spec != nullptr && spec != Py_None) return false;
        }
        Ref quick(PyObject_GetAttr(scanner_.ptr(), names().quick_statement_steps));
        if (!quick || quick.get() != Py_True) return false;
        Ref statement(PyObject_GetAttr(changes, names().statement));
        if (!statement) return false;
        PyObject* noted_statement = PyTuple_GET_ITEM(plan, 0);
        bool same = statement.get() == noted_statement;
        // The frame's stack at the line, kept as `_create_func_stack` keeps it (the profile steps build it
        // at a library call from a user frame), when another line of the same function has it.
        Ref stack;
        if (full) stack_for_line(frame, line, PyTuple_GET_ITEM(plan, 3), stack);
        if (PyErr_Occurred()) return false;
        if (!same && full && PyTuple_GET_ITEM(plan, 4) != Py_None &&
            !writes_settled(frame, noted_statement, PyTuple_GET_ITEM(plan, 4), stack.get()))
            return false;
        // What the steps set: the frame's last line, and its statement's entry unless the statement is the same.
        Ref line_entry(PyTuple_Pack(2, reinterpret_cast<PyObject*>(frame), number.get()));
        if (!line_entry) return false;
        if (!same) {
            // The line last: an entry left on its old line is one the steps take afresh.
            if (PyObject_SetAttr(changes, names().binds, PyTuple_GET_ITEM(plan, 1)) < 0 ||
                PyObject_SetAttr(changes, names().statement, noted_statement) < 0 ||
                PyObject_SetAttr(changes, names().line, number.get()) < 0)
                return false;
        }
        return PyDict_SetItem(read_lines_.ptr(), key.get(), line_entry.get()) == 0;
    }

    // The frame's stack at ``line`` (into ``stack``; left empty when it is not found, an error may be set): the
    // one `kept_stacks` holds for the line, else (`quick_stack_entries`, as `_entry_of_same_function` does) the
    // one kept for another of its lines, when ``function`` ((name, whether the module's)) is that line's
    // function: then kept for the line too. The bottom frame has none.
    void stack_for_line(PyFrameObject* frame, int line, PyObject* function, Ref& stack) {
        Ref back(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
        if (!back) return;
        if (!PyTuple_CheckExact(function) || PyTuple_GET_SIZE(function) != 2 ||
            !PyUnicode_Check(PyTuple_GET_ITEM(function, 0)))
            return;
        Ref key(PyLong_FromVoidPtr(frame));
        if (!key) return;
        PyObject* kept = nullptr;
        if (PyDict_GetItemRef(kept_stacks_.ptr(), key.get(), &kept) <= 0) return;
        Ref kept_ref(kept);
        if (!PyTuple_CheckExact(kept) || PyTuple_GET_SIZE(kept) != 2 ||
            PyTuple_GET_ITEM(kept, 0) != reinterpret_cast<PyObject*>(frame) || !PyDict_CheckExact(PyTuple_GET_ITEM(kept, 1)))
            return;
        PyObject* lines = PyTuple_GET_ITEM(kept, 1);
        Ref number(PyLong_FromLong(line));
        if (!number) return;
        PyObject* entry = nullptr;
        int found = PyDict_GetItemRef(lines, number.get(), &entry);
        if (found < 0) return;
        if (found == 0) {
            Ref quick(PyObject_GetAttr(scanner_.ptr(), names().quick_stack_entries));
            if (!quick || quick.get() != Py_True || PyDict_GET_SIZE(lines) == 0) return;
            Py_ssize_t position = 0;
            PyObject *first_line, *first;
            if (!PyDict_Next(lines, &position, &first_line, &first)) return;
            if (!PyTuple_Check(first) || PyTuple_GET_SIZE(first) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(first, 1)))
                return;
            PyObject* own = PyTuple_GET_ITEM(first, 1);
            PyObject* name = PyTuple_GET_ITEM(function, 0);
            if (PyTuple_GET_ITEM(function, 1) == Py_True) {
                int equal = PyUnicode_Compare(own, name);
                if (equal != 0) return;
            } else {
                // "name,call-site": the part before the first comma is the function's name.
                Py_ssize_t comma = PyUnicode_FindChar(own, ',', 0, PyUnicode_GET_LENGTH(own), 1);
                if (comma == -2) return;
                Py_ssize_t end = comma < 0 ? PyUnicode_GET_LENGTH(own) : comma;
                Ref head(PyUnicode_Substring(own, 0, end));
                if (!head || PyUnicode_Compare(head.get(), name) != 0) return;
            }
            if (PyErr_Occurred()) return;
            Ref first_ref(Py_NewRef(first));
            if (PyDict_SetItem(lines, number.get(), first) < 0) return;
            entry = first_ref.get();
            Py_INCREF(entry);
        }
        Ref entry_ref(entry);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1) return;
        stack.reset(Py_NewRef(PyTuple_GET_ITEM(entry, 0)));
    }

    // What ``name`` holds in the frame: its local, else its global (as `variable_value`), else, with
    // ``builtin``, a builtin (as `_variable`); empty when it holds nothing (an error may be set).
    static Ref variable(PyFrameObject* frame, PyObject* name, bool builtin) {
        PyObject* value = nullptr;
        Ref locals(PyFrame_GetLocals(frame));
        if (!locals || PyMapping_GetOptionalItem(locals.get(), name, &value) < 0) return Ref();
        if (value != nullptr) return Ref(value);
        Ref globals(PyFrame_GetGlobals(frame));
        if (!globals || PyDict_GetItemRef(globals.get(), name, &value) < 0) return Ref();
        if (value != nullptr || !builtin) return Ref(value);
        Ref builtins(PyFrame_GetBuiltins(frame));
        if (!builtins || PyMapping_GetOptionalItem(builtins.get(), name, &value) < 0) return Ref();
        return Ref(value);
    }

    // The scan's results, when this is the scanning thread (another thread sees only some states, as
    // `known_object_ids` says); empty otherwise (an error of the look-ups left set, as the callers' other
    // look-ups leave theirs).
    Ref scanning_results() {
        Ref results(PyObject_GetAttr(scanner_.ptr(), names().scan_results));
        if (!results || results.get() == Py_None) return Ref();
        Ref scanning(PyObject_GetAttr(results.get(), names().scanning_thread));
        if (!scanning) return Ref();
        if (scanning.get() != Py_None) {
            unsigned long ident = PyLong_AsUnsignedLong(scanning.get());
            if (PyErr_Occurred() || ident != PyThread_get_thread_ident()) return Ref();
        }
        return results;
    }

    // A statement that writes only through its own targets (``writes``: (the variables it changes, the
    // (variable, first attribute or item step) of each write through a target's chain)): `_copy_changed`
    // finds, for each variable, the statement's own state under ``stack`` (the frame's), standing for its
    // last run already (`unguard` would change nothing), and `reaches_nothing` holds (no chain goes past its
    // variable, no variable holds a view). False when any of it cannot be told at once.
    bool writes_settled(PyFrameObject* frame, PyObject* statement, PyObject* writes, PyObject* stack) {
        if (stack == nullptr || !PyTuple_CheckExact(writes) || PyTuple_GET_SIZE(writes) != 2) return false;
        PyObject* changed = PyTuple_GET_ITEM(writes, 0);
        PyObject* chains = PyTuple_GET_ITEM(writes, 1);
        if (!PyTuple_CheckExact(changed) || PyTuple_GET_SIZE(changed) == 0 || !PyTuple_CheckExact(chains)) return false;
        Ref results = scanning_results();
        if (!results) return false;
        Ref index(PyObject_GetAttr(results.get(), names().stack_index));
        if (!index) return false;
        Ref mapping(PyObject_GetAttr(index.get(), names().mapping));
        Ref waiting(PyObject_GetAttr(results.get(), names().regard_later));
        Ref digests(PyObject_GetAttr(results.get(), names().line_digests));
        if (!mapping || !PyDict_CheckExact(mapping.get()) || !waiting || !PyDict_CheckExact(waiting.get()) ||
            !digests || !PyDict_CheckExact(digests.get()))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(changed); ++i) {
            PyObject* name = PyTuple_GET_ITEM(changed, i);
            if (!PyUnicode_Check(name)) return false;
            Ref value = variable(frame, name, false);
            if (!value || value.get() == Py_None) return false;
            // `_is_view`: only an array or a series may view another's memory.
            int viewable = PyObject_IsInstance(value.get(), viewable_.ptr());
            if (viewable != 0) return false;
            // `changed_before`: the best state under the stack is the one stored under it.
            Ref identity(PyLong_FromVoidPtr(value.get()));
            if (!identity) return false;
            Ref lookup(PyTuple_Pack(2, identity.get(), stack));
            if (!lookup) return false;
            PyObject* state = nullptr;
            if (PyDict_GetItemRef(mapping.get(), lookup.get(), &state) <= 0) return false;
            Ref state_ref(state);
            if (PyObject_IsInstance(state, data_state_.ptr()) != 1) return false;
            Ref node(PyObject_GetAttr(state, names().node));
            Ref own_stack(PyObject_GetAttr(state, names().func_stack));
            if (!node || node.get() != statement || !own_stack || own_stack.get() != stack) return false;
            // `unguard`: it stands for its statement's last run already (its digest waits for the statement's
            // end), and no line digest of it is kept.
            Ref state_key(PyLong_FromVoidPtr(state));
            if (!state_key) return false;
            PyObject* run = nullptr;
            if (PyDict_GetItemRef(waiting.get(), state_key.get(), &run) <= 0) return false;
            Ref run_ref(run);
            if (run != state) return false;
            if (PyDict_Contains(digests.get(), state_key.get()) != 0) return false;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(chains); ++i) {
            PyObject* chain = PyTuple_GET_ITEM(chains, i);
            if (!PyTuple_CheckExact(chain) || PyTuple_GET_SIZE(chain) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(chain, 0)))
                return false;
            Ref value = variable(frame, PyTuple_GET_ITEM(chain, 0), true);
            if (!value) return false;
            PyObject* attribute = PyTuple_GET_ITEM(chain, 1);
            if (PyTuple_Check(attribute)) {
                // An item of a plain container: the walk goes on into it.
                PyTypeObject* type = Py_TYPE(value.get());
                if (type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type) return false;
                continue;
            }
            if (!PyUnicode_Check(attribute)) return false;
            if (PyModule_Check(value.get())) continue;
            // An attribute held as the object's own plain value: the walk goes on into it.
            PyObject* own = nullptr;
            if (PyObject_GetOptionalAttr(value.get(), names().dict, &own) < 0) return false;
            Ref own_ref(own);
            if (own != nullptr && PyDict_Check(own)) {
                int holds = PyDict_Contains(own, attribute);
                if (holds != 0) return false;
            }
        }
        return true;
    }

    // Whether `_record_read_values` and `_in_place_steps` end at once for the frame: its last event was on its
    // current line, and its statement's changes are kept for that line (``kept``: the frame's entry).
    bool steady(PyFrameObject* frame, int line, Ref& kept) {
        Ref key;
        long last = 0;
        if (line < 0 || !frame_entries(frame, key, last, kept) || last != line) return false;
        Ref kept_line(PyObject_GetAttr(kept.get(), names().line));
        return kept_line && same_line(kept_line.get(), line);
    }

    // The frame's entries: `read_lines` keeps it at line ``last``, and `frame_changes` holds ``kept`` for it
    // (``key``: its id). False, with no error set, when either is missing or of another frame.
    bool frame_entries(PyFrameObject* frame, Ref& key, long& last, Ref& kept) {
        key.reset(PyLong_FromVoidPtr(frame));
        if (!key) return false;
        PyObject* entry = nullptr;
        if (PyDict_GetItemRef(read_lines_.ptr(), key.get(), &entry) <= 0) return false;
        Ref entry_ref(entry);
        if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2 ||
            PyTuple_GET_ITEM(entry, 0) != reinterpret_cast<PyObject*>(frame) ||
            !PyLong_CheckExact(PyTuple_GET_ITEM(entry, 1)))
            return false;
        last = PyLong_AsLong(PyTuple_GET_ITEM(entry, 1));
        if (last == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        PyObject* changes = nullptr;
        if (PyDict_GetItemRef(frame_changes_.ptr(), key.get(), &changes) <= 0) return false;
        kept.reset(changes);
        Ref owner(PyObject_GetAttr(changes, names().frame));
        return owner && owner.get() == reinterpret_cast<PyObject*>(frame);
    }

    static bool same_line(PyObject* number, int line) {
        if (!PyLong_CheckExact(number)) return false;
        long value = PyLong_AsLong(number);
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return value == line;
    }

    // The loop of `profile_return` over what returned: nothing of a captured type in it, and nothing walked
    // into (the types of `walked`) unless it is of `skipped`.
    bool returns_nothing_captured(PyObject* value) {
        if (!types_.known_not_captured(value)) return false;
        // A number or a text: skipped, or not walked into (no member to walk, even were its type registered
        // as a sequence), without the abstract classes' tests.
        if (scalar(value) && !PyBytes_CheckExact(value)) return true;
        // A tuple of numbers and texts (a named tuple that iterates as a tuple does, a row of
        // ``itertuples``): its members are walked, and none is captured or walked into.
        if (PyTuple_Check(value) && (PyTuple_CheckExact(value) || Py_TYPE(value)->tp_iter == PyTuple_Type.tp_iter)) {
            bool members_plain = true;
            for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(value) && members_plain; ++at) {
                PyObject* member = PyTuple_GET_ITEM(value, at);
                members_plain = member == Py_None || (scalar(member) && !PyBytes_CheckExact(member));
            }
            if (members_plain) return true;
        }
        int skipped = PyObject_IsInstance(value, skipped_.ptr());
        if (skipped != 0) return skipped == 1;
        return PyObject_IsInstance(value, walked_.ptr()) == 0;
    }

    // `_capture_local_variable_names(frame)` would change nothing: each local holding a recorded value of a
    // captured type already names every state of that value, and building the frame's stack for them would
    // find it kept.
    static constexpr Py_ssize_t kFewObjects = 32;
    // The states of one value the naming test reads one by one, at most.
    static constexpr Py_ssize_t kFewStates = 16;

    bool naming_settled(PyFrameObject* frame, int line) {
        Ref results = scanning_results();
        if (!results) return false;
        Ref by_object(PyObject_GetAttr(results.get(), names().by_object));
        Ref state_names(PyObject_GetAttr(results.get(), names().state_names));
        Ref capture(PyObject_GetAttr(scanner_.ptr(), names().types_to_capture));
        if (!by_object || !PyDict_CheckExact(by_object.get()) || !state_names || !PyAnySet_Check(state_names.get()) ||
            !capture || !PyTuple_CheckExact(capture.get()))
            return false;
        Ref locals(PyFrame_GetLocals(frame));
        if (!locals) return false;
        // The locals whose values the store knows (name, value, their states), taken before any test that may
        // run Python code: a module's namespace is walked in place, a function's locals listed.
        std::vector<Ref> held;
        // A store of few objects is looked in by address, without an identity made for every local.
        std::vector<void*> addresses;
        bool by_address = PyDict_GET_SIZE(by_object.get()) <= kFewObjects;
        if (by_address) {
            Py_ssize_t position = 0;
            PyObject *identity, *ignored;
            while (PyDict_Next(by_object.get(), &position, &identity, &ignored)) {
                if (!PyLong_CheckExact(identity)) return false;
                void* address = PyLong_AsVoidPtr(identity);
                if (address == nullptr && PyErr_Occurred()) return false;
                addresses.push_back(address);
            }
        }
        auto take = [&](PyObject* name, PyObject* value) -> bool {
            if (by_address && std::find(addresses.begin(), addresses.end(), static_cast<void*>(value)) == addresses.end())
                return true;
            Ref key(PyLong_FromVoidPtr(value));
            if (!key) return false;
            PyObject* states = nullptr;
            int known = PyDict_GetItemRef(by_object.get(), key.get(), &states);
            if (known < 0) return false;
            if (known == 1) {
                held.emplace_back(Py_NewRef(name));
                held.emplace_back(Py_NewRef(value));
                held.emplace_back(states);
            }
            return true;
        };
        if (PyDict_CheckExact(locals.get())) {
            Py_ssize_t position = 0;
            PyObject *name, *value;
            while (PyDict_Next(locals.get(), &position, &name, &value)) {
                if (!take(name, value)) return false;
            }
        } else {
            Ref items(PyMapping_Items(locals.get()));
            if (!items || !PyList_CheckExact(items.get())) return false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject* item = PyList_GET_ITEM(items.get(), i);
                if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return false;
                if (!take(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))) return false;
            }
        }
        bool any = false;
        // The state the steps name is the one under the frame's own stack when the store holds one: a helper
        // called per row names its parameter's copy, never the caller's state of the same object. Without
        // that state (or with states other threads recorded), every state of the value must bear the name.
        Ref stack, all_objects;
        // One lookup of the kept stack serves both tests: the state under it, and the stack kept at all.
        bool kept = !held.empty() && kept_stack(frame, line, stack);
        if (stack) {
            Ref by_stack(PyObject_GetAttr(scanner_.ptr(), names().settled_by_stack));
            Ref recorders(PyObject_GetAttr(results.get(), names().recorders));
            all_objects.reset(PyObject_GetAttr(results.get(), names().all_objects));
            if (!by_stack || !recorders || !all_objects) return false;
            if (by_stack.get() != Py_True || !PyDict_CheckExact(recorders.get()) ||
                PyDict_GET_SIZE(recorders.get()) != 0 || !PyDict_CheckExact(all_objects.get()))
                all_objects.reset(nullptr);
        }
        for (size_t i = 0; i < held.size(); i += 3) {
            PyObject* name = held[i].get();
            PyObject* value = held[i + 1].get();
            PyObject* states = held[i + 2].get();
            if (PyType_Check(value)) continue;
            // A type the scan found not captured is not tested again (a protocol's test runs Python code).
            if (types_.ready() && types_.known_not_captured(value)) continue;
            if (PyErr_Occurred()) return false;
            int captured = PyObject_IsInstance(value, capture.get());
            if (captured < 0) return false;
            if (captured == 0) {
                if (types_.ready()) types_.note_not_captured(value);
                continue;
            }
            any = true;
            if (PySet_Contains(state_names.get(), name) != 1 || !PyList_Check(states)) return false;
            if (all_objects) {
                Ref identity(PyLong_FromVoidPtr(value));
                if (!identity) return false;
                Ref key(PyTuple_Pack(2, identity.get(), stack.get()));
                if (!key) return false;
                PyObject* own = nullptr;
                int found = PyDict_GetItemRef(all_objects.get(), key.get(), &own);
                if (found < 0) return false;
                if (found == 1) {
                    Ref own_ref(own);
                    Ref state_name(PyObject_GetAttr(own, names().state_name));
                    if (!state_name || state_name.get() == Py_None) return false;
                    Ref state_names_of(PyObject_GetAttr(own, names().names));
                    if (!state_names_of || PySequence_Contains(state_names_of.get(), name) != 1) return false;
                    continue;
                }
            }
            // Every state of the value bearing the name is asked of a few states only: a value handed down a
            // recursion has a state per level, and the test of each level's return would cost its depth. The
            // steps then run, at a cost that does not grow with the states.
            if (PyList_GET_SIZE(states) > kFewStates) return false;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(states); ++k) {
                PyObject* state = PyList_GET_ITEM(states, k);
                Ref state_name(PyObject_GetAttr(state, names().state_name));
                if (!state_name || state_name.get() == Py_None) return false;
                Ref state_names_of(PyObject_GetAttr(state, names().names));
                if (!state_names_of || PySequence_Contains(state_names_of.get(), name) != 1) return false;
            }
        }
        return !any || kept;
    }

    // The frame's stack as `_create_func_stack` keeps it for its line (``stack`` left empty for the bottom
    // frame, which has none, and for an entry that holds none): false, with no error set, when it is not kept.
    bool kept_stack(PyFrameObject* frame, int line, Ref& stack) {
        Ref back(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
        if (!back) return true;
        Ref key(PyLong_FromVoidPtr(frame));
        if (!key) { PyErr_Clear(); return false; }
        PyObject* kept = nullptr;
        if (PyDict_GetItemRef(kept_stacks_.ptr(), key.get(), &kept) <= 0) { PyErr_Clear(); return false; }
        Ref kept_ref(kept);
        if (!PyTuple_CheckExact(kept) || PyTuple_GET_SIZE(kept) != 2 ||
            PyTuple_GET_ITEM(kept, 0) != reinterpret_cast<PyObject*>(frame) || !PyDict_Check(PyTuple_GET_ITEM(kept, 1)))
            return false;
        Ref number(PyLong_FromLong(line));
        if (!number) { PyErr_Clear(); return false; }
        PyObject* entry = nullptr;
        if (PyDict_GetItemRef(PyTuple_GET_ITEM(kept, 1), number.get(), &entry) <= 0) { PyErr_Clear(); return false; }
        Ref entry_ref(entry);
        // Kept for the line, though of no stack the test under it can take.
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1) return true;
        stack.reset(Py_NewRef(PyTuple_GET_ITEM(entry, 0)));
        return true;
    }

    nb::object fallback_;
    nb::object scanner_;
    nb::object verdicts_;
    nb::object tracked_;
    nb::object read_lines_;
    nb::object kept_stacks_;
    LibraryCodes library_;
    bool skips_libraries_ = false;
    nb::object handlers_;
    // Set by `answer_user_events`.
    bool user_events_ = false;
    long user_events_answered_ = 0;
    // Set by `answer_quiet_returns`.
    nb::object quiet_codes_;
    // Set by `answer_plain_quiet`.
    nb::object plain_codes_;
    nb::object plain_guards_;
    // The frames of the plain quiet calls answered, of functions that call quiet functions, still running
    // (innermost last; each a frame that runs, so alive).
    // With each, how many events had been handed on to the scanner at its call (`handed_on_`).
    std::vector<std::pair<PyObject*, long>> plain_callers_;
    long handed_on_ = 0;
    // The frame of the plain quiet call answered at the last event, and whether this event is its return.
    PyObject* plain_called_ = nullptr;
    bool follows_plain_call_ = false;
    // `line_of`'s last answer.
    nb::object line_code_;
    int line_lasti_ = -1;
    int line_ = -1;
    // The user frame a quiet function's return of a number or a text was last answered into, with the
    // function's code, the frame's instruction then, and whether the function was called again since.
    nb::object quiet_user_;
    PyObject* quiet_code_ = nullptr;
    int quiet_lasti_ = -1;
    bool quiet_called_ = false;
    bool quiet_plain_ = false;
    // The frame that called a builtin (a `c_call` event) that has not returned yet, compared by identity
    // only (it is alive while the builtin runs), else null.
    PyObject* in_builtin_ = nullptr;

    // The call of `quiet_code_` from `quiet_user_` at the same instruction right after the last answered
    // return, with the frame still inside the builtin it called then, or the return of that call of a
    // number or a text: true with its kept stacks dropped (a return), as the whole steps would answer (the
    // user frame ran nothing since, nor did any Python code but the quiet function). False, an error maybe
    // set, for any other event.
    bool repeated_quiet_event(PyObject* frame_object, bool call, PyObject* value) {
        if (!PyFrame_Check(frame_object) || call == quiet_called_) return false;
        auto* frame = reinterpret_cast<PyFrameObject*>(frame_object);
        Ref code(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        if (code.get() != quiet_code_) return false;
        Ref back(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
        if (back.get() != quiet_user_.ptr() || back.get() != in_builtin_ ||
            PyFrame_GetLasti(reinterpret_cast<PyFrameObject*>(back.get())) != quiet_lasti_)
            return false;
        if (call) {
            if (quiet_plain_ && !plain_quiet_frame(frame, code.get())) return false;
            quiet_called_ = true;
            ++user_events_answered_;
            if (quiet_plain_ && calls_quiet(code.get())) plain_callers_.emplace_back(frame_object, handed_on_);
            return true;
        }
        if (!scalar(value)) return false;
        if (PyDict_GET_SIZE(kept_stacks_.ptr()) != 0) {
            Ref key(PyLong_FromVoidPtr(frame_object));
            if (!key || PyDict_Pop(kept_stacks_.ptr(), key.get(), nullptr) < 0) return false;
        }
        quiet_called_ = false;
        ++user_events_answered_;
        return true;
    }

    // A plain quiet call made by the plain quiet call answered innermost (its caller, whose own steps ran
    // none: its locals are the plain values its call was answered with, and it binds and writes nothing),
    // or its return of a number or a text into it: the steps would change nothing. True once answered.
    bool called_by_plain(PyFrameObject* frame, PyObject* code, bool call, PyObject* value) {
        auto* frame_object = reinterpret_cast<PyObject*>(frame);
        if (call) {
            plain_called_ = frame_object;
            if (calls_quiet(code)) plain_callers_.emplace_back(frame_object, handed_on_);
            ++user_events_answered_;
            return true;
        }
        if (!scalar(value) || has_identity(frame_changes_.ptr(), frame_object) != 0) {
            PyErr_Clear();
            return false;
        }
        if (PyDict_GET_SIZE(kept_stacks_.ptr()) != 0) {
            Ref key(PyLong_FromVoidPtr(frame_object));
            if (!key || PyDict_Pop(kept_stacks_.ptr(), key.get(), nullptr) < 0) {
                PyErr_Clear();
                return false;
            }
        }
        ++user_events_answered_;
        return true;
    }

    // Whether ``frame_object`` is a frame the innermost plain quiet call answered (`plain_callers_`) made.
    bool made_by_plain(PyObject* frame_object) const {
        if (plain_callers_.empty() || !PyFrame_Check(frame_object)) return false;
        Ref back(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame_object))));
        return back.get() == plain_callers_.back().first;
    }

    // Whether the plain quiet function ``code`` calls others (it has guards).
    bool calls_quiet(PyObject* code) const {
        return plain_guards_.is_valid() && PyDict_GET_SIZE(plain_guards_.ptr()) != 0 &&
               has_identity_key(plain_guards_.ptr(), code);
    }

    static bool has_identity_key(PyObject* dict, PyObject* object) {
        Ref key(PyLong_FromVoidPtr(object));
        if (!key) {
            PyErr_Clear();
            return false;
        }
        int found = PyDict_Contains(dict, key.get());
        if (found < 0) PyErr_Clear();
        return found == 1;
    }

    // Whether ``frame`` runs one of the scanner's plain quiet functions, every local of it a number or a
    // text the store does not know, on the scan's own thread; false, with no error set, otherwise.
    bool plain_quiet_frame(PyFrameObject* frame, PyObject* code) {
        if (!plain_codes_.is_valid() || PyDict_GET_SIZE(plain_codes_.ptr()) == 0) return false;
        int known = has_identity(plain_codes_.ptr(), code);
        if (known != 1) {
            if (known < 0) PyErr_Clear();
            return false;
        }
        if (calls_quiet(code)) {
            Ref key(PyLong_FromVoidPtr(code));
            PyObject* guards = nullptr;
            if (!key || PyDict_GetItemRef(plain_guards_.ptr(), key.get(), &guards) < 0) {
                PyErr_Clear();
                return false;
            }
            Ref guards_ref(guards);
            try {
                if (!callees_hold(guards)) return false;
            } catch (nb::python_error&) {
                PyErr_Clear();
                return false;
            }
            // Each function it calls one of the plain quiet functions: their calls from it are answered too.
            for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(guards); ++at) {
                int plain = has_identity(plain_codes_.ptr(), PyTuple_GET_ITEM(PyTuple_GET_ITEM(guards, at), 3));
                if (plain != 1) {
                    if (plain < 0) PyErr_Clear();
                    return false;
                }
            }
        }
        Ref results = scanning_results();
        if (!results) {
            PyErr_Clear();
            return false;
        }
        Ref by_object(PyObject_GetAttr(results.get(), names().by_object));
        if (!by_object || !PyDict_CheckExact(by_object.get())) {
            PyErr_Clear();
            return false;
        }
        const KnownIds known_ids(by_object.get());
        auto plain_unknown = [&](PyObject* value) -> bool {
            if (!scalar(value)) return false;
            int held = known_ids.contains(value);
            if (held < 0) PyErr_Clear();
            return held == 0;
        };
        int all_plain = each_local(frame, plain_unknown);
        if (all_plain < 0) PyErr_Clear();
        return all_plain == 1;
    }

    // The frame's line (`PyFrame_GetLineNumber`), read from the code's table once per instruction: most
    // events come from one statement of one frame at a time.
    int line_of(PyFrameObject* frame) {
        Ref code(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        int lasti = PyFrame_GetLasti(frame);
        if (code.get() == line_code_.ptr() && lasti == line_lasti_ && lasti >= 0) return line_;
        int line = PyFrame_GetLineNumber(frame);
        // Held: no other code is made at its address while it is the key.
        line_code_ = nb::borrow(code.get());
        line_lasti_ = lasti;
        line_ = line;
        return line;
    }

    // A number or a text of the builtin types themselves (the scanner's `_SCALARS`).
    static bool scalar(PyObject* value) {
        return PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value) ||
               PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) || PyComplex_CheckExact(value);
    }

    // ``value``, such a number or text, handed back by one of the scanner's quiet keys.
    bool quiet_scalar(PyObject* code, PyObject* value) {
        if (!quiet_codes_.is_valid() || PyDict_GET_SIZE(quiet_codes_.ptr()) == 0 || !scalar(value)) return false;
        return has_identity(quiet_codes_.ptr(), code) == 1;
    }
    nb::object frame_changes_;
    NotCapturedTypes types_;
    nb::object skipped_;
    nb::object walked_;
    long resumable_ = 0;
    bool retired_ = false;  // set by `retire`
    // Set by `answer_inert_switches`.
    nb::object inert_lines_;
    nb::object data_state_;
    nb::object viewable_;
};

PyMethodDef profile_steps_callback = {"callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                          steps_event<ProfileSteps, 3>)),
                                      METH_FASTCALL, "The profile function: (frame, event, arg)."};

// A builtin calling `method` of the object it is bound to: the interpreter calls it without the cost of a
// call through `__call__`.
nb::object bound_callback(nb::handle self, PyMethodDef* method) {
    PyObject* bound = PyCFunction_New(method, self.ptr());
    if (bound == nullptr) throw nb::python_error();
    return nb::steal(bound);
}

// Whether the frame's locals can be read (`frame.f_locals`, `each_local`). On 3.13 a generator's frame
// cleared before its frame object took it over keeps only the part below its stack top, which a cleared
// frame has at its first slot: the slots the locals would be read from hold whatever the memory held.
bool frame_locals_readable(nb::handle frame) {
    if (!PyFrame_Check(frame.ptr())) throw nb::type_error("a frame is needed");
#ifdef VEXO_INTERPRETER_FRAMES
    _PyInterpreterFrame* data = reinterpret_cast<PyFrameObject*>(frame.ptr())->f_frame;
    if (data == nullptr) return false;
    if (data->owner == FRAME_OWNED_BY_FRAME_OBJECT) {
        if (!PyCode_Check(data->f_executable)) return false;
        if (data->stacktop < reinterpret_cast<PyCodeObject*>(data->f_executable)->co_nlocalsplus) return false;
    }
#endif
    return true;
}

// The positions of the namespaces that differ from their kept copies: another number of entries, or another
// object at some position, compared by identity in the order bound (a module's dict, a class's own dict or
// a plain dict against a dict copied from it). Nothing is called on the values, so no `__eq__` of the
// script's runs here.
nb::list changed_namespaces(nb::list namespaces, nb::list kept) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(nb::len(namespaces));
    if (count != static_cast<Py_ssize_t>(nb::len(kept)))
        throw nb::value_error("changed_namespaces: as many kept copies as namespaces are needed");
    nb::list changed;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* owner = PyList_GET_ITEM(namespaces.ptr(), i);
        PyObject* copy = PyList_GET_ITEM(kept.ptr(), i);
        if (!PyDict_Check(copy)) throw nb::type_error("changed_namespaces: a kept copy is not a dict");
        Ref held;
        PyObject* current = nullptr;
        if (PyModule_Check(owner)) {
            current = PyModule_GetDict(owner);  // borrowed
        } else if (PyType_Check(owner)) {
            held.reset(PyType_GetDict(reinterpret_cast<PyTypeObject*>(owner)));
            current = held.get();
        } else if (PyDict_Check(owner)) {
            current = owner;
        }
        if (current == nullptr || !PyDict_Check(current))
            throw nb::type_error("changed_namespaces: a namespace is neither a module, a class nor a dict");
        bool differs = PyDict_GET_SIZE(current) != PyDict_GET_SIZE(copy);
        Py_ssize_t at_current = 0, at_copy = 0;
        PyObject *key_current, *value_current, *key_copy, *value_copy;
        while (!differs && PyDict_Next(current, &at_current, &key_current, &value_current)) {
            if (!PyDict_Next(copy, &at_copy, &key_copy, &value_copy) || value_current != value_copy) differs = true;
        }
        if (differs) changed.append(i);
    }
    return changed;
}

void bind(nb::module_& m) {
    nb::class_<LineSteps>(m, "LineSteps",
                          "The LINE callback of the monitoring scanner's steady loops (see scanner_steps.hpp).")
        .def(nb::init<nb::object, nb::object, nb::object, nb::object>(), nb::arg("fallback"), nb::arg("dirty"),
             nb::arg("plain_types"), nb::arg("data_types").none() = nb::none())
        .def("use", &LineSteps::use, nb::arg("results"), nb::arg("stack_index"))
        .def("clear", &LineSteps::clear)
        .def("arm", &LineSteps::arm, nb::arg("frame"), nb::arg("code"), nb::arg("lasti"), nb::arg("previous").none(),
             nb::arg("plan"), nb::arg("rebinds"), nb::arg("reads"), nb::arg("plain"),
             nb::arg("early"), nb::arg("scope_targets"), nb::arg("names_states"), nb::arg("held_name").none(),
             nb::arg("held_hit_ok"), nb::arg("targets"), nb::arg("binders").none(), nb::arg("values"), nb::arg("held").none(),
             nb::arg("bound") = nb::tuple(), nb::arg("hits") = nb::tuple(),
             nb::arg("storing") = nb::tuple())
        .def("take", &LineSteps::take)
        .def("__call__", &LineSteps::call, nb::arg("code"), nb::arg("line"))
        .def_prop_ro(
            "callback", [](nb::handle self) { return bound_callback(self, &line_steps_callback); },
            "A builtin answering as the object does, without the cost of a call through `__call__` (a new "
            "one each time it is read: register one and keep it)");
    nb::class_<ReturnSteps>(m, "ReturnSteps",
                            "The PY_RETURN and PY_YIELD callback of the monitoring scanner (see scanner_steps.hpp).")
        .def(nb::init<nb::object, nb::object, nb::object, nb::object, nb::object, nb::object, nb::object, nb::object,
                      nb::object, long, unsigned long>(),
             nb::arg("fallback"), nb::arg("native_cell"), nb::arg("release"), nb::arg("thread_scans"),
             nb::arg("scan_id"), nb::arg("changes"), nb::arg("verdicts"), nb::arg("builder"),
             nb::arg("previous_lines"), nb::arg("async_flags"), nb::arg("scanning_thread"))
        .def("__call__", &ReturnSteps::call, nb::arg("code"), nb::arg("offset"), nb::arg("value").none())
        .def("answer_user_returns", &ReturnSteps::answer_user_returns, nb::arg("scanner"), nb::arg("uncaptured"),
             nb::arg("uncaptured_unless"), nb::arg("walk_kinds"), nb::arg("not_walked"), nb::arg("line_plans"),
             nb::arg("cache_token"), nb::arg("class_hooks"))
        .def("answer_plain_quiet", &ReturnSteps::answer_plain_quiet, nb::arg("frames"), nb::arg("plain"))
        .def("answer_user_code_returns", &ReturnSteps::answer_user_code_returns, nb::arg("plain_ran"),
             nb::arg("read_statements"), nb::arg("line_codes"),
             "Answer the script's own code's returns whose frame's leaving steps have nothing to do")
        .def("keep_lines", &ReturnSteps::keep_lines, nb::arg("keep"),
             "Leave armed line steps armed through the returns answered natively")
        .def("switch_off_returns", &ReturnSteps::switch_off_returns, nb::arg("code"), nb::arg("disable"),
             "Answer the code's returns with `disable` (the interpreter's DISABLE) from now on")
        .def_prop_ro("user_returns_answered", &ReturnSteps::user_returns_answered,
                     "How many returns into user code it answered")
        .def_prop_ro(
            "callback", [](nb::handle self) { return bound_callback(self, &return_steps_callback); },
            "A builtin answering as the object does, without the cost of a call through `__call__` (a new "
            "one each time it is read: register one and keep it)");
    nb::class_<StartSteps>(m, "StartSteps",
                           "The PY_START callback of the monitoring scanner (see scanner_steps.hpp).")
        .def(nb::init<nb::object, nb::object, nb::object, nb::object, nb::object, nb::object, nb::object, nb::object,
                      nb::object, nb::object, long, unsigned long>(),
             nb::arg("fallback"), nb::arg("scanner"), nb::arg("results"), nb::arg("thread_scans"), nb::arg("scan_id"),
             nb::arg("codes"), nb::arg("points"), nb::arg("refused"), nb::arg("frames"), nb::arg("plain_types"),
             nb::arg("async_flags"), nb::arg("scanning_thread"))
        .def("__call__", &StartSteps::call, nb::arg("code"), nb::arg("offset"))
        .def_prop_ro("answered", &StartSteps::answered, "How many starts it answered")
        .def_prop_ro(
            "callback", [](nb::handle self) { return bound_callback(self, &start_steps_callback); },
            "A builtin answering as the object does, without the cost of a call through `__call__` (a new "
            "one each time it is read: register one and keep it)");
    nb::class_<ProfileSteps>(m, "ProfileSteps", "The profile hook's profile function (see scanner_steps.hpp).")
        .def(nb::init<nb::object, nb::object, nb::object, nb::object, nb::object, nb::object>(), nb::arg("fallback"),
             nb::arg("scanner"), nb::arg("verdicts"), nb::arg("tracked"), nb::arg("read_lines"),
             nb::arg("kept_stacks"))
        .def("__call__", &ProfileSteps::call, nb::arg("frame"), nb::arg("event"), nb::arg("arg").none())
        .def("answer_user_events", &ProfileSteps::answer_user_events, nb::arg("frame_changes"), nb::arg("uncaptured"),
             nb::arg("uncaptured_unless"), nb::arg("cache_token"), nb::arg("class_hooks"), nb::arg("skipped"),
             nb::arg("walked"), nb::arg("resumable"))
        .def("answer_inert_switches", &ProfileSteps::answer_inert_switches, nb::arg("inert_lines"),
             nb::arg("data_state"), nb::arg("viewable"))
        .def("answer_plain_quiet", &ProfileSteps::answer_plain_quiet, nb::arg("plain_codes"), nb::arg("guards"),
             "Answer the calls and returns of the scanner's plain quiet functions")
        .def("answer_quiet_returns", &ProfileSteps::answer_quiet_returns, nb::arg("quiet_codes"),
             "Answer a quiet function's return of a number or a text into a steady binding statement too")
        .def("retire", &ProfileSteps::retire, "Hand every later event to the fallback (its scan has ended)")
        .def("names_settled", &ProfileSteps::names_settled, nb::arg("frame"),
             "Whether naming the frame's locals would change nothing (see scanner_steps.hpp)")
        .def_prop_ro("user_events_answered", &ProfileSteps::user_events_answered,
                     "How many library calls from and returns into user frames it answered")
        .def_prop_ro(
            "callback", [](nb::handle self) { return bound_callback(self, &profile_steps_callback); },
            "A builtin answering as the object does, without the cost of a call through `__call__` (a new "
            "one each time it is read: install one and keep it)");
    m.def("frame_locals_readable", &frame_locals_readable, nb::arg("frame"),
          "Whether the frame's locals can be read: false for a generator's frame the interpreter cleared");
    m.def("changed_namespaces", &changed_namespaces, nb::arg("namespaces"), nb::arg("kept"),
          "The positions of the namespaces (modules, classes, dicts) whose entries differ by identity from their "
          "kept copies");

}

const AreaRegistration registration{"scanner", "The scanners' commonest events: steady lines, library calls and returns.",
                                    &bind};

}  // namespace
}  // namespace vexo::scanner
