// The scanners' commonest events, answered without a Python call: the monitoring scanner's line events of
// a steady loop (LineSteps) and returns of library code into library code (ReturnSteps), and the profile
// hook's calls and returns of library code inside library code or at a steady user statement (ProfileSteps).
//
// LineSteps contract (caller: vexo_lanthor.kernels.scanner_steps, used by the monitoring scanner's quiet
// line steps):
//  * A LineSteps object's `callback` builtin is the LINE callback.  An event it cannot answer goes to `fallback(code, line)`
//    (the scanner's Python callback) unchanged, and the scanner's own state is then the authority.
//  * The scanner arms it after a quiet line event of its own that left its state steady: nothing changed
//    but the frame's last line (with the values its statement reads of the names it binds) and the value
//    a held-back plain state takes.  The armed record describes one line (code object, instruction
//    offset) reached from one previous line, in one frame, and what that event looked at.
//  * An event of an armed record, on the arming thread and frame, is answered when the live locals give
//    the very branches the Python steps took at arming: no local holds a value the store knows, or only
//    the held-back value under the name the record names; each target is missing, the held-back value, a
//    store value, a loop variable, or a plain scalar (no state indexes it) its held-back state takes.
//    A record may name the locals that held a store value at arming, the held-back value aside (`hits`:
//    each named there as the steps name it, so they changed nothing for it): the event is then answered
//    while the locals other than the held-back value holding a store value are exactly those names holding
//    those objects, each with as many states as then.
//  * A record may name variables with an exact type (`storing`: a line storing into plain containers
//    through their own methods or items): each event first looks them up (local, else global) and falls
//    back unless each holds an instance of exactly that type, one the store does not know where so marked.
//    Anything else falls back before anything is changed.
//  * A record may name the names its statement binds (`bound`), one whose runs bound no value of a recorded
//    kind so far: the event after the record's line (answered or armed) first looks at them, and falls back
//    when one holds an instance of `data_types` (a later run bound such a value: the scanner records it).
//  * An answered event changes only the object's own copy of the frame's last line and the held-back
//    value, and sets dirty[0] to True.  `take()` hands these back (None when nothing was answered since);
//    the scanner takes them before any other event of its own and `clear()`s the records whenever an
//    event changes anything else.
//
// ReturnSteps contract (caller: vexo_lanthor.kernels.scanner_steps, the monitoring scanner's PY_RETURN and
// PY_YIELD callback, registered as its `callback` builtin; its Python reference is the scanner's
// `_return_callback` closure):
//  * Armed line steps are released first (`release()`), as before every other event of the scanner.
//  * A return on the scan's own thread (the scanning thread it was built with, or a thread whose
//    `thread_scans.scan_id` equals the scan's id), of a frame with no change in place pending (its id not a
//    key of `changes`) that is not a generator or coroutine frame, whose caller is none or a code object
//    `verdicts` holds as not user code (`(code, False)` under its id), only drops the frame's kept stacks:
//    its id is popped from the builder's `_slots` and from `previous_lines`, and the callback returns None.
//  * Once `answer_user_returns(...)` has been given the scanner's caches, a return on the scanning thread
//    (`thread_scans.scan_id` the scan's), of an optimized frame with no change in place pending, of code
//    `verdicts` holds as not user code into code it holds as user code, with no value held back (the
//    scanner's `_held_later` None, or anything while its `quick_held_values` is True: the value then stays
//    held back, as `_returns_nothing` leaves it), is answered likewise when `_returns_nothing` would find it needs
//    nothing and the caches settle it: None from a frame whose "self" (and "kwargs"' "self") is of a type
//    found not captured (or not captured unless an instance has attributes of its own, while
//    `_still_not_captured` holds); any other value plain as `_is_plain` says, on a line whose plan is kept
//    with an answer for its scope's target count that it assigns no capture target, and known to read
//    nothing out of the call's result (its `steps_after` empty).  Anything the caches
//    do not settle, and any error on the way, goes to `fallback` with nothing changed.
//    `user_returns_answered` counts these.
//  * Every other return goes to `fallback(frame, code, value)` (the scanner's `_returned`) unchanged.
//  * A Python error on the way is raised from the callback, as the closure would raise it.
//  * `verdicts` is only added to while the callback is registered: a caller found there as not user code
//    is remembered by the object, and not looked up again.
//
// ProfileSteps contract (caller: vexo_lanthor.kernels.scanner_steps, the profile hook's profile function,
// installed as its `callback` builtin; its Python reference is the scanner's `profiler`):
//  * With the scanner's `skip_module_paths` set, a "call" or "return" of a frame whose code `verdicts` holds
//    as not user code, from a caller it holds so too (a "call" from no caller as well), is answered: a call
//    returns None unless its function's name is a key of `tracked` (a model method's handler); a return
//    pops the frame's id from `kept_stacks` and returns None unless the frame's id is a key of
//    `read_lines`.
//  * Once `answer_user_events(...)` has been given the scanner's frame changes and caches, a "call" or
//    "return" of code `verdicts` holds as not user code, from or into a frame whose code it holds as user
//    code, is answered when the frame's statement is steady: `read_lines` keeps the frame at its current
//    line and `frame_changes` keeps its changes for that line (the entry's `frame` the frame, its `line`
//    that line), so `_record_read_values` and `_in_place_steps` end at once. A call so answered is not of
//    a model method (a key of `tracked`). A return so answered also has: its frame's id not a key of
//    `read_lines` (unless a generator's or coroutine's); None from a frame whose "self" (and "kwargs"'
//    "self") is of a type found not captured, or a value of a type found not captured that is of
//    `skipped` or of none of `walked`; a statement that binds no name (the entry's `binds` False); and
//    every local of the user frame that holds a value the store knows, of a captured type, naming every
//    state of that value (`state_name` set, the name among the state's `names` and the store's), the
//    frame's stack then kept for its line. The return pops the frame's id from `kept_stacks`.
//    Anything else, and any error on the way, goes to `fallback` with nothing changed.
//  * Once `answer_inert_switches(inert_lines, data_state, viewable)` has been given the scanner's notes (code id
//    -> (code, line -> (statement, binds) or (statement, binds, reading, (function, is_main), writes))), such a
//    "call" whose user frame has moved to a line the notes hold for its code is answered too when its
//    `frame_changes` entry (of the frame) has nothing pending, the frame (if of text, "<string>") has no module
//    spec, the scanner's `quick_statement_steps` is True, and `_record_read_values` looks at no line in
//    between: `read_lines` keeps no line of the frame's own, or one not before the new line, or (a full note)
//    one after `reading`, the last line before the new one that reads a value out of a variable. A full
//    note's `writes` (None for an inert statement) is (the variables the statement changes, the (variable,
//    first attribute or item step) of each write through its own target's chain); unless the entry's
//    `statement` is the noted one already, each variable (a local, else a global) must hold a value that is
//    no instance of `viewable`, whose state under the frame's stack at the line in the scan results'
//    `_stack_index._mapping` is an instance of `data_state` of the noted statement and that stack, standing
//    for its last run (in `_regard_later`, not in `_line_digests`), with no chain going past its variable (an
//    item step of a dict, list or tuple, or an attribute in the object's own `__dict__`), on the scanning
//    thread. Then `read_lines` keeps the frame at the new line, and unless the entry's `statement` is the
//    noted one already, the entry takes the noted `binds`, `statement` and the line. With a full note the
//    frame's stack at the line (`kept_stacks`), when missing, takes the one kept for another of its lines
//    whose entry is of the noted `function` ("function,call site", or the module's own entry), while the
//    scanner's `quick_stack_entries` is True.
//    `user_events_answered` counts these events with the others.
//  * Once `retire()` has been called (its scan ended), every event goes to `fallback` unchanged.
//  * `names_settled(frame)` answers, without changing anything, whether the test of a return so answered
//    finds every local of the user frame holding a value the store knows named and the frame's stack kept
//    for its line (the scanner's `_capture_local_variable_names` then skips its naming); false on any error.
//  * `skip_module_paths` and `profiler_handlers` are read when the object is made (the handlers' dict is
//    looked in at each event).
//  * Any other event with no entry in the scanner's `profiler_handlers` returns None.
//  * Every other event goes to `fallback(frame, event, arg)` (the scanner's `profiler`) unchanged.
//  * As for ReturnSteps, a code object once found in `verdicts` as not user code is remembered.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace vexo::scanner {

// What an armed line event did with one capture target.
enum class TargetKind : int { Unknown = 0, LoopVariable = 1, Plain = 2 };

struct Target {
    PyObject* name = nullptr;     // strong
    TargetKind kind = TargetKind::Unknown;
    PyObject* earlier = nullptr;  // strong: the statement state a plain value goes to
};

struct LineRecord {
    PyObject* code = nullptr;      // strong
    int lasti = -1;
    PyObject* previous = nullptr;  // strong, or null: any previous line (the line keeps no previous)
    PyObject* plan = nullptr;      // strong
    bool rebinds = false;          // the frame keeps its last line for this one
    bool reads_values = false;     // the statement reads names it binds: their values are kept
    std::vector<PyObject*> reads;  // strong
    std::vector<PyObject*> plain;  // strong: names that must hold plain scalars
    // strong: the names the statement binds whose runs bound no value of a recorded kind so far: the next
    // event looks at them first, and hands on to the scanner if one holds such a value now
    std::vector<PyObject*> bound;
    bool early = false;            // the event ends before the locals are looked at
    bool scope_targets = false;
    bool names_states = false;
    PyObject* held_name = nullptr;  // strong or null
    bool held_hit_ok = false;
    std::vector<Target> targets;
    // The locals holding a value the store knows at arming, each named there already as the quiet steps
    // leave it (strong name and value), with the count of the value's states then: the event is answered
    // only while the locals the store knows are exactly these.
    std::vector<PyObject*> hit_names;
    std::vector<PyObject*> hit_values;
    std::vector<Py_ssize_t> hit_states;
    // A line storing into plain containers: each variable (its local, else its global) must hold an
    // instance of exactly its type (strong), and, where `typed_unknown`, one the store does not know.
    std::vector<PyObject*> typed_names;
    std::vector<PyObject*> typed_types;
    std::vector<bool> typed_unknown;
};

}  // namespace vexo::scanner
