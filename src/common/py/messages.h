// Every fixed message the bindings raise.
#pragma once

namespace qv_py::msg {

inline constexpr const char *destroyed = "destroyed";
inline constexpr const char *busy = "object is in use by a call on another thread";
inline constexpr const char *set_state_type = "set_state expects bytes";
inline constexpr const char *set_state_size = "state blob size mismatch";
inline constexpr const char *set_state_rejected = "set_state rejected the blob";
inline constexpr const char *out_type = "out must be a writable, C-contiguous ndarray of the output dtype";
// Same text as out_type, with the alignment condition added.
inline constexpr const char *out_misaligned =
    "out must be a writable, C-contiguous ndarray of the output dtype, aligned for that dtype";
// Takes two signed size values (%zd): the out length first, then the input length.
inline constexpr const char *out_exact_len = "out length %zd != input length %zd";
// Takes unsigned size_t values (%zu): the out element count, then the minimum needed.
inline constexpr const char *out_min_len = "out has %zu elements, need >= %zu";
// Takes the message text, then the status code widened to long long.
inline constexpr const char *rc_format = "%s (rc=%lld)";
inline constexpr const char *cannot_delete = "cannot delete attribute";
// Takes both name parts, the full length, the limit as an int, then the bytes left for the prefix,
// in that order.
inline constexpr const char *probe_name_long =
    "probe name '%s.%s' would be %zu bytes; names are limited to %d bytes, which leaves %zu "
    "for the prefix";
inline constexpr const char *tlm_capsule = "tessora.telemetry.qv_tlm";
inline constexpr const char *interrupt_capsule = "tessora.qv_interrupt_guard._zk_procglobal";
inline constexpr const char *interrupt_request_capsule = "tessora.qv_interrupt_guard._zk_request";

}  // namespace qv_py::msg
