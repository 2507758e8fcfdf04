// The types of tessora.stream (Frame, Subscriber, Pusher, Puller), carried by
// module iqsink beside StreamSink: one copy of the stream layer and of its
// interrupt state serves them all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv_stream_py {

// Readies the types and adds them to module m; 0, or -1 with the error set.
int add_types(PyObject *m);

}  // namespace qv_stream_py
