// The binding files of module track. Each file readies its types on demand:
// track_<x>_type() fills and readies the static type on its first call and
// returns it, or returns NULL with the Python error set.
//
// To add a type to the module: write its binding in <x>_types.cpp (the build
// picks up every *_types.cpp and *_core.cpp in this folder), declare its
// function below, and add its row to the table in track_module.cpp under the
// comment naming it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Loop types.
PyTypeObject *track_loop_filter_type();
PyTypeObject *track_costas_type();
PyTypeObject *track_carrier_mpsk_type();
PyTypeObject *track_carrier_nda_type();
PyTypeObject *track_symbol_sync_type();
PyTypeObject *track_rate_sync_type();
