// The binding layer every module shares: one core pointer per Python object,
// the lifecycle and state methods, array conversion, out= policies, telemetry
// capsules, GIL release with a busy guard, static types and result records.
//
// A type is described by a traits struct:
//   struct AGCTraits {
//     using core_t = agc;
//     static constexpr auto destroy = agc_destroy;
//     // for QV_STATE_METHODS: get/set may take a size argument and may return a status
//     static constexpr auto state_bytes = agc_state_bytes;
//     static constexpr auto get_state = agc_get_state;
//     static constexpr auto set_state = agc_set_state;
//     // optional: a blob size besides state_bytes that set_state takes (an
//     // older layout the core still loads)
//     static bool state_size_ok(const agc *, size_t n);
//     // for QV_TELEMETRY_METHOD: (core, context or NULL, prefix, decim) -> status;
//     // (core, context) pointing an attached core at another context; and the
//     // longest signal name the core registers under "<prefix>."
//     static constexpr auto set_telemetry = agc_set_telemetry;
//     static constexpr auto redirect_telemetry = agc_redirect_telemetry;
//     static constexpr const char *longest_signal = "level_db";
//   };
// Every method takes its hold on the object first, before converting any
// argument: Call<T> in methods, getters and setters (Unlocked<T> inside it
// around a core call that runs without the GIL), Init<T> in __init__.
// The file that defines PyInit_<module> includes this header with
// QV_PY_MODULE_MAIN defined; other binding files of the module include it plain.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#define PY_ARRAY_UNIQUE_SYMBOL tessora_numpy_api
#ifndef QV_PY_MODULE_MAIN
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <initializer_list>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/py/doc.h"
#include "common/py/messages.h"
#include "common/qv_common.h"
#include "common/qv_opener.h"
#include "qv_tlm/qv_tlm_core.h"

namespace qv_py {

// ---------------------------------------------------------------------------
// Owning reference: released on scope exit unless handed over with release().
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject *p) : p_(p) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    PyArrayObject *arr() const { return reinterpret_cast<PyArrayObject *>(p_); }
    PyObject *release() {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject *p_ = nullptr;
};

// ---------------------------------------------------------------------------
// The Python object: one core pointer, plus what keeps it safe.
template <class T> struct Obj {
    PyObject_HEAD
    typename T::core_t *core;      // NULL before construction and after destroy()
    typename T::core_t *doomed;    // destroyed while a call ran without the GIL
    PyObject *tlm_ref;             // keeps an attached telemetry context alive
    int busy;                      // calls in flight without the GIL
};

template <class T> inline Obj<T> *as_obj(PyObject *self) { return reinterpret_cast<Obj<T> *>(self); }

template <class T> inline void free_core(Obj<T> *o) {
    if (o->core) {
        auto *c = o->core;
        o->core = nullptr;
        T::destroy(c);
    }
    Py_CLEAR(o->tlm_ref);
}

// Ends one hold on the object: the last hold to end frees a core that
// destroy() handed over meanwhile, and lets go of its telemetry context.
template <class T> inline void leave(Obj<T> *o) {
    o->busy -= 1;
    if (o->busy == 0 && o->doomed) {
        auto *c = o->doomed;
        o->doomed = nullptr;
        T::destroy(c);
        Py_CLEAR(o->tlm_ref);
    }
}

// One method call's hold on the object, taken before any argument is
// converted and kept until the call returns. Converting an argument can run
// Python code (__array__, __float__, __index__, a telemetry object's
// _capsule, numpy converting a list of Fractions) that calls destroy() or
// __init__() on this very object, or lets another thread do so. While a call
// holds the object, destroy() hands the core over to be freed when the last
// hold ends, and a re-initialisation or a second call is refused as busy; the
// core the call took stays valid to its end.
//
//   qv_py::Call<T> call(self);          // RuntimeError "destroyed" or busy
//   if (!call) return nullptr;
//   auto *c = call.core();
//
// A Shared call only reads the core: shared calls may overlap one another,
// with or without the GIL; only a destroyed object refuses them.
enum class Access { Exclusive, Shared };

template <class T> class Call {
  public:
    explicit Call(PyObject *self, Access access = Access::Exclusive) {
        Obj<T> *o = as_obj<T>(self);
        if (!o->core) {
            PyErr_SetString(PyExc_RuntimeError, msg::destroyed);
            return;
        }
        if (access == Access::Exclusive && o->busy) {
            PyErr_SetString(PyExc_RuntimeError, msg::busy);
            return;
        }
        o->busy += 1;
        o_ = o;
        core_ = o->core;
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    ~Call() {
        if (o_) leave(o_);
    }
    explicit operator bool() const { return o_ != nullptr; }
    typename T::core_t *core() const { return core_; }

  private:
    Obj<T> *o_ = nullptr;
    typename T::core_t *core_ = nullptr;
};

// __init__'s hold on the object, taken before its arguments are converted. A
// live object drops its core for good (a failed initialisation leaves it
// without one); while the arguments are converted the object reads as
// destroyed to its own hooks, and a nested __init__ is refused as busy. The
// new core, if install() was given one, takes the old one's place at the end.
//
//   qv_py::Init<T> init(self);
//   if (!init) return -1;
//   ... parse, convert, create ...
//   return init.install(core);          // 0
template <class T> class Init {
  public:
    explicit Init(PyObject *self) : o_(as_obj<T>(self)) {
        if (o_->busy) {
            PyErr_SetString(PyExc_RuntimeError, msg::busy);
            o_ = nullptr;
            return;
        }
        // No call is in flight (busy is 0), so the old core can go now.
        free_core(o_);
        o_->busy += 1;
    }
    Init(const Init &) = delete;
    Init &operator=(const Init &) = delete;
    ~Init() {
        if (!o_) return;
        o_->busy -= 1;
        o_->core = fresh_;
    }
    explicit operator bool() const { return o_ != nullptr; }
    int install(typename T::core_t *c) {
        fresh_ = c;
        return 0;
    }

  private:
    Obj<T> *o_;
    typename T::core_t *fresh_ = nullptr;
};

// ---------------------------------------------------------------------------
// Several threads producing into one telemetry context.
//
// The emit step is single-producer, but objects attached to one context may be
// stepped on several threads (some of their calls release the GIL), and a call
// holding the GIL may overlap one that released it. So a call that runs the
// core with telemetry attached takes the context's producer word for its
// length. A call that finds it taken runs with its probes pointed at a
// stand-in that writes nothing and counts each record the call would have
// written as dropped in the context, its probes' decimation going on as if it
// had recorded: outputs are those of any other call, records plus drops are
// what the object emits alone, and a lone producer (every single-threaded
// program) always records everything.
template <class T>
concept Telemetered = requires { T::set_telemetry; };

// The context the object's core writes into: the one its tlm_ref holds.
template <class T> inline qv_tlm *attached_context(const Obj<T> *o) {
    if (!o->tlm_ref) return nullptr;
    return static_cast<qv_tlm *>(PyCapsule_GetPointer(o->tlm_ref, msg::tlm_capsule));
}

template <class T, bool = Telemetered<T>> class Producing {
  public:
    Producing(Obj<T> *, typename T::core_t *) {}
    void end() {}
};

// Hold it around the core call alone: no Python code may run meanwhile (a
// collection finalizer calling set_telemetry on the context would wait for
// this very call).
template <class T> class Producing<T, true> {
  public:
    // With the GIL held: no registration runs meanwhile, so the stand-in gets
    // a consistent copy of the probe table.
    Producing(Obj<T> *o, typename T::core_t *core) : ctx_(attached_context(o)), core_(core) {
        static_assert(std::is_invocable_v<decltype(T::redirect_telemetry), typename T::core_t *,
                                          qv_tlm *>,
                      "a type with set_telemetry needs redirect_telemetry");
        if (!ctx_ || qv_tlm_claim(ctx_)) return;
        redirected_ = true;
        qv_tlm_standin_open(&standin_, ctx_);
        T::redirect_telemetry(core_, &standin_.ctx);
    }
    Producing(const Producing &) = delete;
    Producing &operator=(const Producing &) = delete;
    ~Producing() { end(); }

    // Gives the context back; needs no GIL. A call that released the GIL ends
    // this before taking it back, as set_telemetry waits for the producer word
    // with the GIL held.
    void end() {
        if (!ctx_) return;
        if (redirected_) {
            T::redirect_telemetry(core_, ctx_);
            qv_tlm_standin_settle(&standin_, ctx_);
        } else {
            qv_tlm_unclaim(ctx_);
        }
        ctx_ = nullptr;
    }

  private:
    qv_tlm *ctx_;
    typename T::core_t *core_;
    bool redirected_ = false;
    qv_tlm_standin standin_;  // filled only when another call holds the context
};

// Takes the GIL back after a core call that ran without it. While the
// interpreter finalizes, CPython ends any other thread that asks for the GIL
// with pthread_exit; its forced unwind would run the call's destructors
// (references, busy counts) without the GIL, and where it meets a noexcept
// frame, such as a destructor, the C++ runtime aborts the process. Such a
// thread is parked for good instead, holding nothing, with its signals
// blocked: the process exits around it with the status it would have had
// without us, as a daemon thread that is in Python code at that moment does.
inline void take_gil_back(PyThreadState *ts) noexcept {
    try {
        PyEval_RestoreThread(ts);
    } catch (...) {
        // The C library aborts a forced unwind that is caught and not
        // rethrown, so this handler must never end.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) pause();
    }
}

// Releases the GIL for one core call of a method that holds the object
// (Call<T>), and marks it busy for the time the GIL is released, so that
// destroy() from another thread defers the free to the end of the call and a
// second call is refused instead of racing on the core. For a type with
// telemetry it also holds the context as a producer (Producing) for the call.
template <class T> class Unlocked {
  public:
    // The call's core is the object's, or the one destroy() handed over to be
    // freed when the call ends (a conversion hook may have destroyed it).
    explicit Unlocked(PyObject *self)
        : o_(as_obj<T>(self)), producing_(o_, o_->core ? o_->core : o_->doomed) {
        o_->busy += 1;
        ts_ = PyEval_SaveThread();
    }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;
    ~Unlocked() {
        producing_.end();
        take_gil_back(ts_);
        leave(o_);
    }

  private:
    Obj<T> *o_;
    Producing<T> producing_;
    PyThreadState *ts_;
};

// ---------------------------------------------------------------------------
// Lifecycle and state methods.
template <class T> PyObject *destroy(PyObject *self, PyObject *) {
    Obj<T> *o = as_obj<T>(self);
    if (o->busy) {
        // The running call frees the core (and lets go of its telemetry context)
        // when it ends; later uses see "destroyed". A second destroy() meanwhile
        // must not drop the core already handed over.
        if (o->core) {
            o->doomed = o->core;
            o->core = nullptr;
        }
    } else {
        free_core(o);
    }
    Py_RETURN_NONE;
}

template <class T> PyObject *enter(PyObject *self, PyObject *) {
    Py_INCREF(self);
    return self;
}

template <class T> PyObject *exit(PyObject *self, PyObject *) { return destroy<T>(self, nullptr); }

template <class T> void dealloc(PyObject *self) {
    free_core(as_obj<T>(self));
    Py_TYPE(self)->tp_free(self);
}

// Core state functions come in a few shapes (with or without a size argument,
// returning nothing or a status); these calls accept each of them.
template <class F, class... A> int invoke_status(F fn, A... a) {
    using R = std::invoke_result_t<F, A...>;
    if constexpr (std::is_void_v<R>) {
        fn(a...);
        return 0;
    } else {
        R r = fn(a...);
        if constexpr (std::is_signed_v<R>) return r < 0 ? (int)r : 0;
        else return 0;
    }
}

template <class F, class C, class B> int invoke_state(F fn, C *c, B *buf, size_t n) {
    if constexpr (std::is_invocable_v<F, C *, B *, size_t>) return invoke_status(fn, c, buf, n);
    else return invoke_status(fn, c, buf);
}

template <class T> PyObject *state_bytes(PyObject *self, PyObject *) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    return PyLong_FromSize_t(T::state_bytes(c));
}

template <class T> PyObject *get_state(PyObject *self, PyObject *) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    size_t n = T::state_bytes(c);
    Ref out(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)n));
    if (!out) return nullptr;
    int rc = invoke_state(T::get_state, c, reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.get())), n);
    if (rc < 0) {
        PyErr_Format(PyExc_RuntimeError, msg::rc_format, "get_state failed", (long long)rc);
        return nullptr;
    }
    return out.release();
}

template <class T> PyObject *set_state(PyObject *self, PyObject *blob) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    if (!PyBytes_Check(blob)) {
        PyErr_SetString(PyExc_TypeError, msg::set_state_type);
        return nullptr;
    }
    size_t n = (size_t)PyBytes_GET_SIZE(blob);
    bool size_ok = n == T::state_bytes(c);
    if constexpr (requires { T::state_size_ok(c, n); }) size_ok = size_ok || T::state_size_ok(c, n);
    if (!size_ok) {
        PyErr_SetString(PyExc_ValueError, msg::set_state_size);
        return nullptr;
    }
    if (invoke_state(T::set_state, c, reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(blob)), n) != 0) {
        PyErr_SetString(PyExc_ValueError, msg::set_state_rejected);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Errors.
inline PyObject *raise_rc(PyObject *exc, const char *what, long long rc) {
    PyErr_Format(exc, msg::rc_format, what, rc);
    return nullptr;
}

// The core refused a call for the object's copy in a process other than its
// opener (qv_opener.h).
inline PyObject *raise_opener_refusal() {
    PyErr_SetString(PyExc_RuntimeError, qv_opener_refusal);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Argument parsing shared by the block methods.

// (x, out=None): the input and an optional output buffer.
inline bool parse_x_out(PyObject *args, PyObject *kw, PyObject **x, PyObject **out) {
    static const char *kwlist[] = {"x", "out", nullptr};
    *out = Py_None;
    return PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char **>(kwlist), x, out);
}

// One required object argument, positional or by its keyword.
inline bool parse_one(PyObject *args, PyObject *kw, const char *name, PyObject **obj) {
    const char *kwlist[] = {name, nullptr};
    return PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char **>(kwlist), obj);
}

// An input count for a _max_out query: a signed size, handed on as unsigned.
inline bool parse_count(PyObject *arg, size_t *n) {
    Py_ssize_t v = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) return false;
    *n = (size_t)v;
    return true;
}

// ---------------------------------------------------------------------------
// Arrays.

// x as a C-contiguous array of one dtype. No forced cast: numpy itself refuses
// conversions that are not safe (complex128 to complex64, say) with TypeError.
inline Ref as_array(PyObject *x, int npy_type) {
    return Ref(PyArray_FROM_OTF(x, npy_type, NPY_ARRAY_IN_ARRAY));
}

template <class E> inline E *data(const Ref &a) { return static_cast<E *>(PyArray_DATA(a.arr())); }
inline size_t size(const Ref &a) { return (size_t)PyArray_SIZE(a.arr()); }

// Why out cannot take a core's output in place (the TypeError's text), or NULL.
inline const char *out_refusal(PyObject *out, int npy_type) {
    if (!PyArray_Check(out)) return msg::out_type;
    auto *a = reinterpret_cast<PyArrayObject *>(out);
    // A byte-swapped array shares the type number but is not the output dtype:
    // the core writes native-order values.
    if (!(PyArray_TYPE(a) == npy_type && PyArray_ISNOTSWAPPED(a) && PyArray_IS_C_CONTIGUOUS(a) &&
          PyArray_ISWRITEABLE(a)))
        return msg::out_type;
    // numpy copies a misaligned input, but out is written where it lies, and
    // the cores store whole elements.
    if (!PyArray_ISALIGNED(a)) return msg::out_misaligned;
    return nullptr;
}

inline bool is_output_array(PyObject *out, int npy_type) { return !out_refusal(out, npy_type); }

inline Ref new_array(size_t n, int npy_type) {
    npy_intp dims[1] = {(npy_intp)n};
    return Ref(PyArray_SimpleNew(1, dims, npy_type));
}

// Output of exactly n elements: out itself when given (checked), else a new array.
inline Ref exact_out(PyObject *out, int npy_type, size_t n) {
    if (!out || out == Py_None) return new_array(n, npy_type);
    if (const char *why = out_refusal(out, npy_type)) {
        PyErr_SetString(PyExc_TypeError, why);
        return Ref();
    }
    size_t have = (size_t)PyArray_SIZE(reinterpret_cast<PyArrayObject *>(out));
    if (have != n) {
        PyErr_Format(PyExc_ValueError, msg::out_exact_len, (Py_ssize_t)have, (Py_ssize_t)n);
        return Ref();
    }
    Py_INCREF(out);
    return Ref(out);
}

// Output with room for at least `need` elements. finish() then trims it to the
// produced count: a new array shrinks in place, a caller's out gives a view.
class BoundedOut {
  public:
    bool open(PyObject *out, int npy_type, size_t need) {
        type_ = npy_type;
        if (!out || out == Py_None) {
            arr_ = new_array(need, npy_type);
            return (bool)arr_;
        }
        if (const char *why = out_refusal(out, npy_type)) {
            PyErr_SetString(PyExc_TypeError, why);
            return false;
        }
        size_t have = (size_t)PyArray_SIZE(reinterpret_cast<PyArrayObject *>(out));
        if (have < need) {
            PyErr_Format(PyExc_ValueError, msg::out_min_len, have, need);
            return false;
        }
        Py_INCREF(out);
        arr_ = Ref(out);
        given_ = true;
        return true;
    }
    template <class E> E *data() const { return static_cast<E *>(PyArray_DATA(arr_.arr())); }
    size_t capacity() const { return (size_t)PyArray_SIZE(arr_.arr()); }

    // The first n elements as the result.
    PyObject *finish(size_t n) {
        if (given_) {
            npy_intp dims[1] = {(npy_intp)n};
            PyArray_Descr *d = PyArray_DescrFromType(type_);
            Ref view(PyArray_NewFromDescr(&PyArray_Type, d, 1, dims, nullptr,
                                          PyArray_DATA(arr_.arr()), NPY_ARRAY_CARRAY, nullptr));
            if (!view) return nullptr;
            if (PyArray_SetBaseObject(view.arr(), arr_.release()) < 0) return nullptr;
            return view.release();
        }
        if ((size_t)PyArray_SIZE(arr_.arr()) != n) {
            npy_intp dims[1] = {(npy_intp)n};
            PyArray_Dims shape = {dims, 1};
            PyObject *r = PyArray_Resize(arr_.arr(), &shape, 0, NPY_CORDER);
            if (!r) return nullptr;
            Py_DECREF(r);
        }
        return arr_.release();
    }

  private:
    Ref arr_;
    int type_ = 0;
    bool given_ = false;
};

// For cores that read their input while writing their output: when a caller's
// out shares memory with x (x itself, or another view of one buffer), x is
// replaced by a private copy, so the result is what separate buffers give.
// False (with the error set) when the copy fails.
inline bool keep_input_apart(Ref &x, PyObject *out) {
    if (!out || out == Py_None || !PyArray_Check(out) || PyArray_NBYTES(x.arr()) == 0) return true;
    auto *o = reinterpret_cast<PyArrayObject *>(out);
    const char *px = static_cast<const char *>(PyArray_DATA(x.arr()));
    const char *po = static_cast<const char *>(PyArray_DATA(o));
    if (!(px < po + PyArray_NBYTES(o) && po < px + PyArray_NBYTES(x.arr()))) return true;
    x = Ref(PyArray_NewCopy(x.arr(), NPY_CORDER));
    return (bool)x;
}

// ---------------------------------------------------------------------------
// The block method most types share: x -> out through a core call with an
// output bound. Converts x, opens an out of at least Bound(core, n) elements,
// keeps x apart from an overlapping out (the cores read while they write),
// runs Run(core, x, n, out, capacity) and trims the result to what it wrote.
template <class T, int InNpy, class In, int OutNpy, class Out, auto Bound, auto Run>
PyObject *block_method(PyObject *self, PyObject *args, PyObject *kw) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    Ref x = as_array(x_obj, InNpy);
    if (!x) return nullptr;
    const size_t n = size(x);
    BoundedOut out;
    if (!out.open(out_obj, OutNpy, Bound(c, n)) || !keep_input_apart(x, out_obj)) return nullptr;
    return out.finish(Run(c, data<In>(x), n, out.data<Out>(), out.capacity()));
}

// The matching bound query: <name>_max_out(n_in).
template <class T, auto Bound> PyObject *bound_method(PyObject *self, PyObject *arg) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    size_t n;
    if (!parse_count(arg, &n)) return nullptr;
    return PyLong_FromSize_t(Bound(c, n));
}

// ---------------------------------------------------------------------------
// Telemetry capsules.

// tlm: None, a capsule, or an object whose `_capsule` is one. On success *ctx is
// the context (NULL for None) and *keep the object to hold while attached.
inline int resolve_telemetry(PyObject *tlm, qv_tlm **ctx, Ref *keep) {
    *ctx = nullptr;
    if (tlm == Py_None) return 0;
    Ref cap;
    if (PyCapsule_CheckExact(tlm)) {
        Py_INCREF(tlm);
        cap = Ref(tlm);
    } else {
        cap = Ref(PyObject_GetAttrString(tlm, "_capsule"));
        if (!cap) return -1;
    }
    void *p = PyCapsule_GetPointer(cap.get(), msg::tlm_capsule);
    if (!p) return -1;
    *ctx = static_cast<qv_tlm *>(p);
    // The capsule owns the context (its destructor frees it), so holding the
    // capsule keeps the context alive for as long as the core writes into it.
    *keep = std::move(cap);
    return 0;
}

// Whether "<prefix>.<longest signal>" fits a probe name; ValueError if not. A
// name cut to fit could equal another of the object's (or another object's)
// and mix two signals' records in one probe.
template <class T> bool probe_names_fit(const char *prefix) {
    const size_t need = strlen(prefix) + 1 + strlen(T::longest_signal);
    if (need < QV_TLM_NAME_BYTES) return true;
    PyErr_Format(PyExc_ValueError, msg::probe_name_long, prefix, T::longest_signal, need,
                 QV_TLM_NAME_BYTES - 1, QV_TLM_NAME_BYTES - 2 - strlen(T::longest_signal));
    return false;
}

// set_telemetry(tlm, prefix, decim=1) for any type whose traits attach telemetry.
template <class T> PyObject *set_telemetry(PyObject *self, PyObject *args, PyObject *kw) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    static const char *kwlist[] = {"tlm", "prefix", "decim", nullptr};
    PyObject *tlm;
    const char *prefix;
    unsigned long long decim = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|K", const_cast<char **>(kwlist), &tlm, &prefix,
                                     &decim))
        return nullptr;
    qv_tlm *ctx;
    Ref keep;
    if (resolve_telemetry(tlm, &ctx, &keep) < 0) return nullptr;
    if (ctx && !probe_names_fit<T>(prefix)) return nullptr;
    int rc;
    if (ctx) {
        // Registration writes probe slots that a call producing on another
        // thread may be updating: wait for it to end. The GIL stays held, so
        // no new producing call can start meanwhile.
        while (!qv_tlm_claim(ctx)) std::this_thread::yield();
        rc = T::set_telemetry(c, ctx, prefix, (uint32_t)decim);
        qv_tlm_unclaim(ctx);
    } else {
        rc = T::set_telemetry(c, nullptr, prefix, (uint32_t)decim);
    }
    if (rc != 0) return raise_rc(PyExc_ValueError, "set_telemetry failed", rc);
    Obj<T> *o = as_obj<T>(self);
    Py_XSETREF(o->tlm_ref, keep.release());
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Properties over core fields and getter functions.
inline PyObject *to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject *to_py(float v) { return PyFloat_FromDouble(v); }
inline PyObject *to_py(bool v) { return PyBool_FromLong(v); }
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
inline PyObject *to_py(I v) {
    if constexpr (std::is_signed_v<I>) return PyLong_FromLongLong((long long)v);
    else return PyLong_FromUnsignedLongLong((unsigned long long)v);
}

// Setters store without range checks; unsigned integers wrap modulo 2^64 and
// take the low bits of narrower fields.
inline int from_py(PyObject *v, double *out) {
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) return -1;
    *out = d;
    return 0;
}
inline int from_py(PyObject *v, float *out) {
    double d;
    if (from_py(v, &d) < 0) return -1;
    *out = (float)d;
    return 0;
}
template <class I>
    requires(std::is_integral_v<I>)
inline int from_py(PyObject *v, I *out) {
    if constexpr (std::is_signed_v<I>) {
        long long x = PyLong_AsLongLong(v);
        if (x == -1 && PyErr_Occurred()) return -1;
        *out = (I)x;
    } else {
        unsigned long long x = PyLong_AsUnsignedLongLongMask(v);
        if (x == (unsigned long long)-1 && PyErr_Occurred()) return -1;
        *out = (I)x;
    }
    return 0;
}

template <class T, auto Member> PyObject *get_member(PyObject *self, void *) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    return to_py(c->*Member);
}

template <class T, auto Member> int set_member(PyObject *self, PyObject *v, void *) {
    if (!v) {
        PyErr_SetString(PyExc_TypeError, msg::cannot_delete);
        return -1;
    }
    Call<T> call(self);
    if (!call) return -1;
    auto *c = call.core();
    return from_py(v, &(c->*Member));
}

template <class T, auto Fn> PyObject *get_fn(PyObject *self, void *) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    return to_py(Fn(c));
}

template <class T, auto Fn, class V> int set_fn(PyObject *self, PyObject *v, void *) {
    if (!v) {
        PyErr_SetString(PyExc_TypeError, msg::cannot_delete);
        return -1;
    }
    Call<T> call(self);
    if (!call) return -1;
    auto *c = call.core();
    V x;
    if (from_py(v, &x) < 0) return -1;
    int rc = Fn(c, x);
    if (rc < 0) {
        raise_rc(PyExc_ValueError, "property rejected", rc);
        return -1;
    }
    return 0;
}

// A writable float property whose core setter returns nothing.
template <class T, auto Set> int set_void(PyObject *self, PyObject *v, void *) {
    if (!v) {
        PyErr_SetString(PyExc_TypeError, msg::cannot_delete);
        return -1;
    }
    Call<T> call(self);
    if (!call) return -1;
    double x;
    if (from_py(v, &x) < 0) return -1;
    Set(call.core(), x);
    return 0;
}

// A method without arguments over a core call with no result (reset and the
// like): returns None.
template <class T, auto Fn> PyObject *no_args(PyObject *self, PyObject *) {
    Call<T> call(self);
    if (!call) return nullptr;
    Fn(call.core());
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Static types.
struct TypeSpec {
    const char *name;  // "module.Type"
    const char *doc;
    PyMethodDef *methods;
    PyGetSetDef *getset;
    initproc init;
};

template <class T> int ready_type(PyTypeObject *tp, const TypeSpec &spec) {
    tp->tp_name = spec.name;
    tp->tp_doc = spec.doc;
    tp->tp_basicsize = sizeof(Obj<T>);
    tp->tp_flags = Py_TPFLAGS_DEFAULT;
    tp->tp_new = PyType_GenericNew;  // zero-filled: no core yet
    tp->tp_init = spec.init;
    tp->tp_dealloc = dealloc<T>;
    tp->tp_methods = spec.methods;
    tp->tp_getset = spec.getset;
    return PyType_Ready(tp);
}

// ---------------------------------------------------------------------------
// Result records (struct sequences) from a field table.
inline int ready_record(PyTypeObject *tp, const char *name, const char *doc,
                        PyStructSequence_Field *fields, int n_in_sequence) {
    PyStructSequence_Desc desc = {name, doc, fields, n_in_sequence};
    return PyStructSequence_InitType2(tp, &desc);
}

// make_record(type, v0, v1, ...): each value goes through to_py; values that
// are already PyObject* (new references) are stored as they are.
inline PyObject *record_item(PyObject *v) { return v; }
template <class V> inline PyObject *record_item(V v) { return to_py(v); }

template <class... V> PyObject *make_record(PyTypeObject *tp, V... values) {
    Ref rec(PyStructSequence_New(tp));
    if (!rec) return nullptr;
    PyObject *items[] = {record_item(values)...};
    bool ok = true;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)sizeof...(V); ++i) {
        if (!items[i]) ok = false;
        PyStructSequence_SetItem(rec.get(), i, items[i] ? items[i] : (Py_INCREF(Py_None), Py_None));
    }
    if (!ok) return nullptr;
    return rec.release();
}

// ---------------------------------------------------------------------------
// Module initialisation shared by every module.
struct TypeEntry {
    const char *attr;  // name in the module
    PyTypeObject *type;
};

// Adds readied types to a module under their names; -1 with the error set.
inline int add_types(PyObject *m, std::initializer_list<TypeEntry> types) {
    for (const TypeEntry &t : types) {
        Py_INCREF(t.type);
        if (PyModule_AddObject(m, t.attr, reinterpret_cast<PyObject *>(t.type)) < 0) {
            Py_DECREF(t.type);
            return -1;
        }
    }
    return 0;
}

#ifdef QV_PY_MODULE_MAIN
inline int import_numpy() {
    import_array1(-1);
    return 0;
}

// Imports numpy's array interface, creates the module, adds the (readied) types.
inline PyObject *init_module(PyModuleDef *def, std::initializer_list<TypeEntry> types) {
    if (import_numpy() < 0) return nullptr;
    Ref m(PyModule_Create(def));
    if (!m || add_types(m.get(), types) < 0) return nullptr;
    return m.release();
}
#endif

}  // namespace qv_py

// Splices the lifecycle methods into a type's method table.
#define QV_LIFECYCLE_METHODS(T)                                                            \
    {"destroy", (PyCFunction)qv_py::destroy<T>, METH_NOARGS,                             \
     QV_DOC("destroy($self, /)", "Free the core object; idempotent.")},                    \
        {"__enter__", (PyCFunction)qv_py::enter<T>, METH_NOARGS,                           \
         QV_DOC("__enter__($self, /)", "Return self.")},                                   \
        {"__exit__", (PyCFunction)qv_py::exit<T>, METH_VARARGS,                            \
         QV_DOC("__exit__($self, *args)", "Destroy; exceptions propagate.")}

#define QV_STATE_METHODS(T) QV_STATE_METHODS_NOTE(T, "")

// The state methods, with a note (opening with a space) that set_state's
// docstring adds for this type.
#define QV_STATE_METHODS_NOTE(T, note)                                                     \
    {"state_bytes", (PyCFunction)qv_py::state_bytes<T>, METH_NOARGS,                     \
     QV_DOC("state_bytes($self, /)", "Size of the state blob in bytes.")},                 \
        {"get_state", (PyCFunction)qv_py::get_state<T>, METH_NOARGS,                       \
         QV_DOC("get_state($self, /)", "Snapshot of the evolving state as bytes.")},       \
        {"set_state", (PyCFunction)qv_py::set_state<T>, METH_O,                            \
         QV_DOC("set_state($self, blob, /)",                                               \
                "Restore a snapshot taken by get_state() of an object built with the same " \
                "arguments. The blob's form is checked, not the arguments behind it: one "  \
                "of equal length from an object built otherwise is taken, and unless it "   \
                "carries its parameters this object goes on as itself from that state, "    \
                "which matches neither run." note)}

#define QV_TELEMETRY_METHOD(T)                                                             \
    {"set_telemetry", (PyCFunction)(void (*)(void))qv_py::set_telemetry<T>,              \
     METH_VARARGS | METH_KEYWORDS,                                                         \
     QV_DOC("set_telemetry($self, /, tlm, prefix, decim=1)",                               \
            "Attach to a telemetry context (a tessora.telemetry.Telemetry, or its "         \
            "capsule); None detaches.")}

// Property rows: read-write member, read-only member, read-only getter function.
#define QV_RW(T, name, member, doc)                                                        \
    {name, qv_py::get_member<T, &T::core_t::member>, qv_py::set_member<T, &T::core_t::member>, \
     doc, nullptr}
#define QV_RO(T, name, member, doc)                                                        \
    {name, qv_py::get_member<T, &T::core_t::member>, nullptr, doc, nullptr}
#define QV_RO_FN(T, name, fn, doc) {name, qv_py::get_fn<T, fn>, nullptr, doc, nullptr}
// Read-write property over a core getter and a setter returning nothing.
#define QV_SET_VOID(T, name, getter, setter, doc)                                          \
    {name, qv_py::get_fn<T, getter>, qv_py::set_void<T, setter>, doc, nullptr}
