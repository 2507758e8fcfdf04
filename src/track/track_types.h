// The binding files of module track. Each file readies its types on demand:
// track_<x>_type() fills and readies the static type on its first call and
// returns it, or returns NULL with the Python error set.
//
// To add a type to the module: write its binding in <x>_types.cpp (the build
// picks up every *_types.cpp and *_core.cpp in this folder), declare its
// function below under the type's name, and add its row to the table in
// track_module.cpp under the type's name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// In the module's order.
PyTypeObject *track_loop_filter_type();
// Costas
PyTypeObject *track_costas_type();
// Dll
// SymbolSync
// RateSync
// CarrierMpsk
PyTypeObject *track_carrier_mpsk_type();
// CarrierNda
PyTypeObject *track_carrier_nda_type();
// MpskReceiver
// BpskReceiver
// MpskReceiverR
