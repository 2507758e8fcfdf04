// The types of tessora.stream (Frame, Subscriber, Pusher, Puller), carried by
// module iqsink beside StreamSink: one copy of the stream layer and of its
// interrupt state serves them all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv_stream_py {

// Readies the types and adds them to module m; 0, or -1 with the error set.
int add_types(PyObject *m);

// ValueError "invalid endpoint '...': <fault>", with the subject rule when a
// token breaks it: StreamSink's words for a refused stream name, shared by
// every type that opens an endpoint.
void raise_endpoint_fault(const char *endpoint, const char *fault);

}  // namespace qv_stream_py
