// The binding files of module track. Each file gives one function per type,
// track_<x>_type(), which fills and readies the static type and returns it,
// or returns NULL with the Python error set; module init calls each once.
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
PyTypeObject *track_dll_type();
// SymbolSync
PyTypeObject *track_symbol_sync_type();
// RateSync
PyTypeObject *track_rate_sync_type();
// CarrierMpsk
PyTypeObject *track_carrier_mpsk_type();
// CarrierNda
PyTypeObject *track_carrier_nda_type();
// MpskReceiver
PyTypeObject *track_mpsk_receiver_type();
// BpskReceiver
PyTypeObject *track_bpsk_receiver_type();
// MpskReceiverR
PyTypeObject *track_mpsk_receiver_r_type();
