// CSV captures: one sample a line, "I,Q" complex or "I" scalar, in text the
// capture writer prints and the reader parses back (not exported).
#pragma once

#include <stdio.h>

#include "common/qv_common.h"

namespace csv {

// One CSV line per sample (of wire type stype, its integers those a binary
// capture holds: sat counts the saturated components); the characters
// printed, or <= 0 on failure.
int print_row(FILE *f, int stype, float i, float q, uint32_t &sat);

// Up to k rows from the stream's position, at unit scale (kind: element kind
// 0..4, its integers scaled as decoded samples are) into out, or only
// counted when out is NULL; the rows taken. The stream then stands after the
// last row taken, and *consumed (when not NULL) holds its offset.
uint64_t read_rows(FILE *f, int kind, bool scalar, uint64_t k, qv_cf32 *out, long *consumed);

// The CSV sniff of a file's first bytes: one row of `columns` numbers.
bool starts_with_row(const uint8_t *b, size_t n, int columns);

}  // namespace csv
