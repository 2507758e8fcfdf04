/*
 * Implements a delay line of complex doubles over a mirrored ring whose buffer holds each
 * power-of-two ring entry twice, back to back. store moves head back one slot and writes the
 * sample into both copies, so the num_taps entries starting at head are always one contiguous run,
 * newest first, and copy_window can memcpy them in one call. The state blob is the header, then
 * head as 64 bits, then the whole doubled buffer. delay_set_state checks all of it before it
 * changes anything.
 */
#include "delay/delay_core.h"

#include <cstdlib>
#include <new>

struct delay {
    qv_cf64 *buffer;  // 2 * capacity entries; entry i and i + capacity always agree
    uint64_t head;    // newest sample, below capacity
    uint64_t mask;    // capacity - 1
    // May be smaller than capacity; every window read is clipped to this, not to capacity.
    uint64_t num_taps;
    uint64_t capacity;
};

namespace {

constexpr char kTag[4] = {'D', 'L', 'A', 'Y'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeadOffset = QV_BLOB_HEADER_BYTES;
// The buffer follows the 64-bit head that sits right after the header.
constexpr size_t kBufferOffset = kHeadOffset + 8;
// The blob holds 32 bytes per ring entry plus 24; the largest ring whose
// blob length still fits in 64 bits is 2^58 entries.
constexpr uint64_t kMaxCapacity = uint64_t{1} << 58;

inline void store(delay *d, qv_cf64 x) noexcept {
    // Decrementing modulo capacity: from head 0 with capacity 8 the mask gives 7; with capacity 1
    // the mask is 0 and head stays 0.
    d->head = (d->head - 1) & d->mask;
    d->buffer[d->head] = x;
    d->buffer[d->head + d->capacity] = x;
}

// k never exceeds num_taps <= capacity, so head + k <= 2 * capacity; with capacity 4 and head 3, k
// = 4 reads entries 3 to 6, where 4 to 6 mirror 0 to 2.
inline size_t copy_window(const delay *d, size_t k, qv_cf64 *dst) noexcept {
    if (k) memcpy(dst, d->buffer + d->head, k * sizeof(qv_cf64));
    return k;
}

inline size_t min_size(size_t a, size_t b) noexcept { return a < b ? a : b; }

}  // namespace

QV_API delay *delay_create(size_t num_taps) noexcept {
    // Checked before the doubling loop; capping num_taps at 2^58 keeps the shift from overflowing.
    if (num_taps > kMaxCapacity) return nullptr;
    // Rounds up: num_taps 5 gives 8; num_taps 0 or 1 gives 1.
    uint64_t capacity = 1;
    while (capacity < num_taps) capacity <<= 1;
    delay *d = new (std::nothrow) delay{};
    if (!d) return nullptr;
    // Zeroed memory is the all-zero starting history, and both halves agree from the start.
    d->buffer = static_cast<qv_cf64 *>(std::calloc(2 * capacity, sizeof(qv_cf64)));
    if (!d->buffer) {
        delete d;
        return nullptr;
    }
    d->head = 0;
    d->mask = capacity - 1;
    d->num_taps = num_taps;
    d->capacity = capacity;
    return d;
}

QV_API void delay_destroy(delay *d) noexcept {
    if (!d) return;
    std::free(d->buffer);
    delete d;
}

QV_API void delay_reset(delay *d) noexcept {
    // Clears both halves, so the mirror still holds.
    memset(d->buffer, 0, 2 * d->capacity * sizeof(qv_cf64));
    d->head = 0;
}

QV_API void delay_push(delay *d, qv_cf64 x) noexcept { store(d, x); }

QV_API void delay_write(delay *d, qv_cf64 x) noexcept { store(d, x); }

QV_API size_t delay_ptr_max_out(const delay *d, size_t n) noexcept {
    return min_size(n, d->num_taps);
}

QV_API size_t delay_ptr(const delay *d, size_t n, qv_cf64 *dst, size_t dst_cap) noexcept {
    return copy_window(d, min_size(min_size(n, dst_cap), d->num_taps), dst);
}

QV_API size_t delay_push_ptr_max_out(const delay *d) noexcept { return d->num_taps; }

// The push comes first, so x is window entry 0 of what is copied.
QV_API size_t delay_push_ptr(delay *d, qv_cf64 *dst, size_t dst_cap, qv_cf64 x) noexcept {
    store(d, x);
    return copy_window(d, min_size(d->num_taps, dst_cap), dst);
}

QV_API size_t delay_num_taps(const delay *d) noexcept { return d->num_taps; }

QV_API size_t delay_capacity(const delay *d) noexcept { return d->capacity; }

QV_API size_t delay_state_bytes(const delay *d) noexcept {
    return kBufferOffset + 2 * d->capacity * sizeof(qv_cf64);
}

QV_API void delay_get_state(const delay *d, uint8_t *out) noexcept {
    qv_blob_write_header(out, kTag, kVersion, delay_state_bytes(d));
    qv_put<uint64_t>(out, kHeadOffset, d->head);
    memcpy(out + kBufferOffset, d->buffer, 2 * d->capacity * sizeof(qv_cf64));
}

QV_API int delay_set_state(delay *d, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kTag, kVersion, delay_state_bytes(d)) != QV_OK)
        return QV_ERR_INVALID;
    const uint64_t head = qv_get<uint64_t>(blob, kHeadOffset);
    // A head at or past capacity would let a window read run past the doubled buffer.
    if (head >= d->capacity) return QV_ERR_INVALID;
    // The window is read from one half or straddles both: halves that
    // disagree would show a history that never happened.
    const size_t half = d->capacity * sizeof(qv_cf64);
    const uint8_t *buf = blob + kBufferOffset;
    if (memcmp(buf, buf + half, half) != 0) return QV_ERR_INVALID;
    // Reached only after every check passes, so a refused blob leaves the line as it was.
    d->head = head;
    memcpy(d->buffer, buf, 2 * half);
    return QV_OK;
}
