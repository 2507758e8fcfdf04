// For modules whose blocking calls poll the interrupt flag: adopts, at import,
// the process-wide interrupt state that the package's Python layer owns, so
// that one flag serves every module. Include after common/py/binding.h.
#pragma once

#include "common/py/binding.h"
#include "interrupt/qv_interrupt_guard_core.h"

namespace qv_py {

// 0, or -1 with the Python error set.
inline int adopt_interrupt_state() {
    Ref mod(PyImport_ImportModule("tessora.interrupt.interrupt"));
    if (!mod) return -1;
    Ref cap(PyObject_GetAttrString(mod.get(), "_zk_pg_qv_interrupt_guard"));
    if (!cap) return -1;
    void *state = PyCapsule_GetPointer(cap.get(), msg::interrupt_capsule);
    if (!state) return -1;
    qv_interrupt_guard_state_adopt(static_cast<qv_interrupt_state *>(state));
    return 0;
}

}  // namespace qv_py
