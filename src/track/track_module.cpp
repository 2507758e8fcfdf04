// Module track: carrier, code and timing tracking loops and the receivers
// built from them. The types live in their own <x>_types.cpp files; this file
// only readies and adds them, in the fixed order below.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include "track/track_types.h"

namespace {

struct TrackType {
    const char *attr;         // name in the module
    PyTypeObject *(*type)();  // readies the type; NULL with the error set
};

// Readied and added in this order. To add a type: write its binding in its own
// <x>_types.cpp (picked up by the build) with a function that readies it,
// declare that function in track_types.h under the type's name, and put its
// row here under the type's name, e.g. {"SymbolSync", track_symbol_sync_type}.
const TrackType kTypes[] = {
    {"LoopFilter", track_loop_filter_type},
    // Costas
    {"Costas", track_costas_type},
    // Dll
    {"Dll", track_dll_type},
    // SymbolSync
    {"SymbolSync", track_symbol_sync_type},
    // RateSync
    {"RateSync", track_rate_sync_type},
    // CarrierMpsk
    {"CarrierMpsk", track_carrier_mpsk_type},
    // CarrierNda
    {"CarrierNda", track_carrier_nda_type},
    // MpskReceiver
    {"MpskReceiver", track_mpsk_receiver_type},
    // BpskReceiver
    {"BpskReceiver", track_bpsk_receiver_type},
    // MpskReceiverR
    {"MpskReceiverR", track_mpsk_receiver_r_type},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "track",
    "Carrier and timing tracking: loop filter, Costas, M-PSK and non-data-aided carrier loops, "
    "symbol-timing and rate synchronisers, the delay-locked code loop and M-PSK and BPSK "
    "receivers.",
    -1, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_track(void) {
    if (qv_py::import_numpy() < 0) return nullptr;
    PyTypeObject *types[sizeof(kTypes) / sizeof(kTypes[0])];
    for (size_t i = 0; i < sizeof(kTypes) / sizeof(kTypes[0]); ++i) {
        types[i] = kTypes[i].type();
        if (!types[i]) return nullptr;
    }
    qv_py::Ref m(PyModule_Create(&module_def));
    if (!m) return nullptr;
    for (size_t i = 0; i < sizeof(kTypes) / sizeof(kTypes[0]); ++i)
        if (qv_py::add_types(m.get(), {{kTypes[i].attr, types[i]}}) < 0) return nullptr;
    return m.release();
}
