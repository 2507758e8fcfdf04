// tessora._runtime: the package's own side of the telemetry and interrupt
// capsules. It owns telemetry contexts and the process-wide interrupt state
// that the signal-processing modules borrow.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/py/doc.h"
#include "common/py/messages.h"
#include "interrupt/qv_interrupt_guard_core.h"
#include "qv_tlm/qv_tlm_core.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <vector>

namespace {

using qv_py::msg::interrupt_capsule;
using qv_py::msg::interrupt_request_capsule;
using qv_py::msg::tlm_capsule;

// Every context this module made and has not yet freed, so that a forked
// child can give each one a ring of its own. Changed with the GIL held and
// under the lock, which a fork takes first: a fork from a thread without the
// GIL never catches the list half changed.
std::mutex contexts_lock;
std::vector<qv_tlm *> live_contexts;

bool list_context(qv_tlm *t) {
    std::lock_guard hold(contexts_lock);
    try {
        live_contexts.push_back(t);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void unlist_and_destroy(qv_tlm *t) {
    {
        std::lock_guard hold(contexts_lock);
        std::erase(live_contexts, t);
    }
    qv_tlm_destroy(t);
}

void tlm_capsule_destructor(PyObject *cap) {
    unlist_and_destroy(static_cast<qv_tlm *>(PyCapsule_GetPointer(cap, tlm_capsule)));
}

// pthread_atfork handlers. The child's runs inside fork(), before any code of
// the child's (at-fork hooks of Python code included): the contexts have
// rings of their own before anything can attach to them or step an object on
// them. It walks the list and makes system calls: no allocation, no Python.
void before_fork() { contexts_lock.lock(); }
void after_fork_in_parent() { contexts_lock.unlock(); }
void after_fork_in_child() {
    for (qv_tlm *t : live_contexts) qv_tlm_after_fork(t);
    contexts_lock.unlock();
}

qv_tlm *tlm_of(PyObject *cap) { return static_cast<qv_tlm *>(PyCapsule_GetPointer(cap, tlm_capsule)); }

PyObject *tlm_create(PyObject *, PyObject *args) {
    Py_ssize_t capacity;
    if (!PyArg_ParseTuple(args, "n", &capacity)) return nullptr;
    if (capacity <= 0) {
        PyErr_SetString(PyExc_ValueError, "capacity must be positive");
        return nullptr;
    }
    qv_tlm *t = qv_tlm_create((size_t)capacity);
    if (!t) {
        PyErr_SetString(PyExc_MemoryError, "qv_tlm_create returned NULL");
        return nullptr;
    }
    if (!list_context(t)) {
        qv_tlm_destroy(t);
        return PyErr_NoMemory();
    }
    PyObject *cap = PyCapsule_New(t, tlm_capsule, tlm_capsule_destructor);
    if (!cap) unlist_and_destroy(t);
    return cap;
}

// Drains up to max records (0: all) as raw 16-byte records.
PyObject *tlm_read(PyObject *, PyObject *args) {
    PyObject *cap;
    Py_ssize_t max = 0;
    if (!PyArg_ParseTuple(args, "O|n", &cap, &max)) return nullptr;
    qv_tlm *t = tlm_of(cap);
    if (!t) return nullptr;
    size_t n = qv_tlm_read_max_out(t);
    if (max > 0 && (size_t)max < n) n = (size_t)max;
    PyObject *out = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)(n * sizeof(qv_tlm_record)));
    if (!out) return nullptr;
    size_t got = qv_tlm_read(t, n, reinterpret_cast<qv_tlm_record *>(PyBytes_AS_STRING(out)), n);
    if (got != n && _PyBytes_Resize(&out, (Py_ssize_t)(got * sizeof(qv_tlm_record))) < 0)
        return nullptr;
    return out;
}

// The stamp, set first to value unless that is None.
PyObject *tlm_stamp(PyObject *, PyObject *args) {
    PyObject *cap, *value = Py_None;
    if (!PyArg_ParseTuple(args, "O|O", &cap, &value)) return nullptr;
    qv_tlm *t = tlm_of(cap);
    if (!t) return nullptr;
    if (value != Py_None) {
        unsigned long long v = PyLong_AsUnsignedLongLongMask(value);
        if (v == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
        qv_tlm_set_stamp(t, v);
    }
    return PyLong_FromUnsignedLongLong(qv_tlm_get_stamp(t));
}

PyObject *tlm_probes(PyObject *, PyObject *cap) {
    qv_tlm *t = tlm_of(cap);
    if (!t) return nullptr;
    uint32_t n = qv_tlm_probe_count(t);
    PyObject *names = PyList_New(n);
    if (!names) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        // Names are bytes another module (or an outside writer) put there: one
        // that is not UTF-8 must not make the whole listing unreadable.
        const char *name = qv_tlm_probe_name(t, (int)i);
        PyObject *s = PyUnicode_DecodeUTF8(name, (Py_ssize_t)strnlen(name, QV_TLM_NAME_BYTES),
                                           "replace");
        if (!s) {
            Py_DECREF(names);
            return nullptr;
        }
        PyList_SET_ITEM(names, i, s);
    }
    return names;
}

PyObject *tlm_stats(PyObject *, PyObject *cap) {
    qv_tlm *t = tlm_of(cap);
    if (!t) return nullptr;
    qv_tlm_stats_t s = qv_tlm_stats(t);
    return Py_BuildValue("{s:K,s:K,s:K,s:K,s:n}", "dropped", (unsigned long long)s.dropped,
                         "emitted", (unsigned long long)s.emitted, "capacity",
                         (unsigned long long)s.capacity, "nprobes", (unsigned long long)s.nprobes,
                         "avail", (Py_ssize_t)qv_tlm_avail(t));
}

PyObject *state_capsule(PyObject *, PyObject *) {
    return PyCapsule_New(qv_interrupt_guard_state_ptr(), interrupt_capsule, nullptr);
}

PyObject *request_capsule(PyObject *, PyObject *) {
    return PyCapsule_New(qv_interrupt_request_ptr(), interrupt_request_capsule, nullptr);
}

PyObject *interrupt(PyObject *, PyObject *) {
    qv_interrupt();
    Py_RETURN_NONE;
}
PyObject *resume(PyObject *, PyObject *) {
    qv_resume();
    Py_RETURN_NONE;
}
PyObject *interrupted(PyObject *, PyObject *) { return PyBool_FromLong(qv_interrupted()); }
// The polling slice, set first to ms unless that is None.
PyObject *latency_ms(PyObject *, PyObject *args) {
    PyObject *ms = Py_None;
    if (!PyArg_ParseTuple(args, "|O", &ms)) return nullptr;
    if (ms != Py_None) {
        int v;
        if (!PyArg_Parse(ms, "i", &v)) return nullptr;
        qv_set_interrupt_latency_ms(v);
    }
    return PyLong_FromLong(qv_interrupt_latency_ms());
}

PyMethodDef methods[] = {
    {"tlm_create", tlm_create, METH_VARARGS,
     QV_DOC("tlm_create($module, capacity, /)", "A new context, as the capsule that owns it.")},
    {"tlm_read", tlm_read, METH_VARARGS,
     QV_DOC("tlm_read($module, capsule, max=0, /)",
            "Drain up to max records (0: all) as bytes of 16-byte records.")},
    {"tlm_stamp", tlm_stamp, METH_VARARGS,
     QV_DOC("tlm_stamp($module, capsule, value=None, /)",
            "The current stamp, set first to value unless that is None.")},
    {"tlm_probes", tlm_probes, METH_O,
     QV_DOC("tlm_probes($module, capsule, /)", "Probe names by id.")},
    {"tlm_stats", tlm_stats, METH_O,
     QV_DOC("tlm_stats($module, capsule, /)", "A dict of the context's counters.")},
    {"state_capsule", state_capsule, METH_NOARGS,
     QV_DOC("state_capsule($module, /)", "Capsule over the process-wide interrupt state.")},
    {"request_capsule", request_capsule, METH_NOARGS,
     QV_DOC("request_capsule($module, /)",
            "Capsule over the word that tells a stop interrupt() raised from one a signal "
            "raised.")},
    {"interrupt", interrupt, METH_NOARGS,
     QV_DOC("interrupt($module, /)", "Raise the interrupt flag.")},
    {"resume", resume, METH_NOARGS, QV_DOC("resume($module, /)", "Clear the interrupt flag.")},
    {"interrupted", interrupted, METH_NOARGS,
     QV_DOC("interrupted($module, /)", "Whether the flag is raised.")},
    {"latency_ms", latency_ms, METH_VARARGS,
     QV_DOC("latency_ms($module, ms=None, /)",
            "The polling slice in ms, set first to ms unless that is None.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_runtime",
                          "Owner side of tessora's telemetry contexts and interrupt state.", -1,
                          methods};

}  // namespace

PyMODINIT_FUNC PyInit__runtime(void) {
    static const int hooked = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    if (hooked != 0) return PyErr_NoMemory();
    return PyModule_Create(&module_def);
}
