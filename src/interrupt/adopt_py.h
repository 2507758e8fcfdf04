// For modules whose blocking calls poll the interrupt flag: adopts, at import,
// the process-wide interrupt state that the package's Python layer owns, so
// that one flag serves every module, and lets Ctrl-C end a call that waits
// without the interpreter lock. Include after common/py/binding.h.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "common/py/binding.h"
#include "interrupt/qv_interrupt_guard_core.h"

namespace qv_py {

// 0, or -1 with the Python error set. The request word comes along when the
// layer publishes it; without it this copy keeps a word of its own, and a
// spent Ctrl-C may then also lower a stop that another copy's interrupt() made.
inline int adopt_interrupt_state() {
    Ref mod(PyImport_ImportModule("tessora.interrupt.interrupt"));
    if (!mod) return -1;
    Ref cap(PyObject_GetAttrString(mod.get(), "_zk_pg_qv_interrupt_guard"));
    if (!cap) return -1;
    void *state = PyCapsule_GetPointer(cap.get(), msg::interrupt_capsule);
    if (!state) return -1;
    qv_interrupt_guard_state_adopt(static_cast<qv_interrupt_state *>(state));
    Ref req(PyObject_GetAttrString(mod.get(), "_zk_pg_qv_interrupt_request"));
    if (!req) {
        PyErr_Clear();
        return 0;
    }
    void *word = PyCapsule_GetPointer(req.get(), msg::interrupt_request_capsule);
    if (!word) return -1;
    qv_interrupt_request_adopt(static_cast<int32_t *>(word));
    return 0;
}

// With the GIL: whether this thread is the one where the interpreter runs
// signal handlers, the main thread of the main interpreter (the process's first
// thread, where the kernel delivers a signal sent to the process). The main
// thread's identity is looked up once per process: a child forked by another
// thread has that thread for its main one.
inline bool runs_signal_handlers() {
    static std::atomic<unsigned long> main_ident{0};
    static bool fork_hook = false;
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    unsigned long ident = main_ident.load(std::memory_order_relaxed);
    if (ident == 0) {
        Ref threading(PyImport_ImportModule("threading"));
        Ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr)
                           : nullptr);
        Ref id(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
        if (!id) {
            PyErr_Clear();
            return false;
        }
        ident = PyLong_AsUnsignedLong(id.get());
        if (!fork_hook)
            fork_hook = pthread_atfork(nullptr, nullptr, [] { main_ident.store(0); }) == 0;
        main_ident.store(ident, std::memory_order_relaxed);
    }
    return ident == PyThread_get_thread_ident();
}

// Lets Ctrl-C end one call that waits without the interpreter lock. While it
// lives, SIGINT, and SIGTERM, raise the process-wide interrupt flag and chain to
// the handler that was there (the interpreter's), so the core's wait ends by
// its interrupt rules; end() puts the handlers back and lets the interpreter
// handle the signal, so the program sees KeyboardInterrupt as usual.
//
// A signal is forwarded only while its disposition is a handler function: one
// the program ignores, or left at its default, keeps exactly that (forwarding
// would let an ignored Ctrl-C stop the wait, and keep a default one from ending
// the process). Only the interpreter's main thread forwards: Python runs signal
// handlers there alone, and the runtime's slot table belongs to one controlling
// thread. Calls on other threads wait as before (interrupt() ends them).
//
// The flag is not cleared when the call starts: a stop that another thread
// requested just before must still end the call. A Ctrl-C that the interpreter
// turned into an exception is spent: the flag goes back to what the last
// interrupt() or resume() left, so the next call waits normally. Spending
// lowers only what a signal raised during the call: a stop raised by
// interrupt(), before the signal or while it was handled, stays raised until
// resume(), and so does a flag that stood raised when the call began, unless
// interrupt() or resume() ran meanwhile (resume() took that back), and a flag
// raised by a signal whose handler did not raise.
//
// A child forked by another thread while the call waits (or while its
// forwarding begins or ends) has no call to return from: it gets the handlers
// back at once, and as the interpreter there drops the signals it had not yet
// handled, what they raised is spent there too. In the child, as wherever no
// call waits, Ctrl-C then only raises KeyboardInterrupt.
//
//   qv_py::SignalStop stop;                      // with the GIL
//   if (!stop) return nullptr;                   // a Ctrl-C came before the wait
//   { qv_py::Unlocked<T> unlocked(self); rc = core_wait(...); }
//   if (!stop.end()) return nullptr;             // KeyboardInterrupt
class SignalStop {
  public:
    SignalStop() {
        if (!runs_signal_handlers()) return;
        // The mark first: a resume between the two looks then shows as a
        // changed mark rather than passing unseen.
        mark_ = qv_interrupt_request_mark();
        was_raised_ = qv_interrupted() != 0;
        // The main thread runs one such call at a time per module, and a
        // module's calls forward through its own copy of the runtime.
        static constexpr int kSignals[] = {SIGINT, SIGTERM};
        forwarding_ = owns_call_ = qv_interrupt_call_begin(kSignals, 2, was_raised_, mark_) > 0;
        // A signal that came after the interpreter last looked ends the call
        // before it waits.
        ok_ = end_if_signalled();
    }
    SignalStop(const SignalStop &) = delete;
    SignalStop &operator=(const SignalStop &) = delete;
    ~SignalStop() { restore(); }

    explicit operator bool() const { return ok_; }

    // With the GIL, after the wait: false with the exception a signal handler raised.
    bool end() {
        restore();
        return end_if_signalled();
    }

  private:
    void restore() {
        if (owns_call_) qv_interrupt_call_end();
        owns_call_ = false;
    }

    void spend() {
        if (forwarding_) qv_interrupt_spend_call(was_raised_, mark_);
    }

    bool end_if_signalled() {
        if (PyErr_CheckSignals() == 0) return true;
        restore();
        spend();
        return false;
    }

    bool forwarding_ = false;  // the call forwarded signals
    bool owns_call_ = false;   // and still does
    bool was_raised_ = false;
    int32_t mark_ = 0;
    bool ok_ = true;
};

// Lets Ctrl-C come while a call writes to a NATS connection without cutting
// the write short: while it lives, the handlers of SIGINT and SIGTERM run as
// before but restart the system call they interrupt (qv_interrupt_restart_begin).
// The client takes an EINTR for a broken connection and drops what it had not
// yet written, mid-frame; restarted, the write goes on from the byte where it
// stopped. A write that had taken part of its bytes returns that count either
// way, and the client writes the rest at once when it fits the connection's
// buffers; so Ctrl-C ends such a call as soon as its frame is whole, and the
// program sees KeyboardInterrupt then.
//
// Needed only on the thread where signals arrive and for a call that may write
// there: the swap costs system calls, and it is process-wide, so no other
// thread makes it.
//
//   const bool here = qv_py::runs_signal_handlers();   // with the GIL
//   { qv_py::Unlocked<T> unlocked(self);
//     qv_py::RestartAfterStopSignals restart(here && core_writes_here(...));
//     rc = core_send(...); }
class RestartAfterStopSignals {
  public:
    explicit RestartAfterStopSignals(bool needed) {
        static constexpr int kSignals[] = {SIGINT, SIGTERM};
        owns_ = needed && qv_interrupt_restart_begin(kSignals, 2) > 0;
    }
    RestartAfterStopSignals(const RestartAfterStopSignals &) = delete;
    RestartAfterStopSignals &operator=(const RestartAfterStopSignals &) = delete;
    ~RestartAfterStopSignals() {
        if (owns_) qv_interrupt_restart_end();
    }

  private:
    bool owns_ = false;
};

}  // namespace qv_py
