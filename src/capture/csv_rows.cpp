#include "capture/csv_rows.h"

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "capture/raw_samples.h"

namespace {

bool is_complex(int stype) { return stype < 5; }

double row_scale(int kind) {
    static const double kScale[5] = {1.0, 1.0, 0x1p-31, 0x1p-15, 0x1p-7};
    return kScale[kind];
}

// One row with the reader's pattern (" %lf , %lf" or " %lf"): 1 when it
// matched, 0 when it did not, -1 at the end of the text (glibc reports the
// end only when nothing but white space was left).
int read_row(FILE *f, bool scalar, double *i, double *q) {
    *q = 0.0;
    const int got = scalar ? fscanf(f, " %lf", i) : fscanf(f, " %lf , %lf", i, q);
    if (got == EOF) return -1;
    return got == (scalar ? 1 : 2) ? 1 : 0;
}

}  // namespace

namespace csv {

int print_row(FILE *f, int stype, float i, float q, uint32_t &sat) {
    const bool cx = is_complex(stype);
    switch (stype % 5) {
        case 0:
            return cx ? fprintf(f, "%0.9f,%0.9f\n", (double)i, (double)q) : fprintf(f, "%0.9f\n", (double)i);
        case 1:
            return cx ? fprintf(f, "%0.17g,%0.17g\n", (double)i, (double)q)
                      : fprintf(f, "%0.17g\n", (double)i);
        default: {
            // The integers a binary capture of the type holds.
            const long a = raw::integer_element(stype % 5, i, sat);
            return cx ? fprintf(f, "%ld,%ld\n", a, raw::integer_element(stype % 5, q, sat))
                      : fprintf(f, "%ld\n", a);
        }
    }
}

uint64_t read_rows(FILE *f, int kind, bool scalar, uint64_t k, qv_cf32 *out, long *consumed) {
    const double scale = row_scale(kind);
    const off_t start = ftello(f);
    uint64_t n = 0;
    double i, q;
    int got = 1;
    while (n < k && (got = read_row(f, scalar, &i, &q)) > 0) {
        if (out) out[n] = {(float)(i * scale), (float)(q * scale)};
        ++n;
        if (consumed) *consumed = ftell(f);
    }
    // A row that does not match may have taken the text up to where it
    // failed ("0x" of "0x\n", "3," of "3,x"). The stream goes back to where
    // that row began, so that it always stands at the row the count of rows
    // taken says it does. That place is found by reading this call's rows
    // again: asking for the offset of every row would cost a system call per
    // row, this costs only the call that meets a bad row.
    if (got == 0 && start >= 0 && fseeko(f, start, SEEK_SET) == 0)
        for (uint64_t j = 0; j < n; ++j) read_row(f, scalar, &i, &q);
    clearerr(f);
    return n;
}

bool starts_with_row(const uint8_t *b, size_t n, int columns) {
    if (n == 0 || memchr(b, 0, n)) return false;
    size_t i = 0;
    while (i < n && (b[i] == '\r' || b[i] == '\n')) ++i;
    size_t end = i;
    while (end < n && b[end] != '\r' && b[end] != '\n') ++end;
    if (end - i > 254) return false;
    char line[256];
    memcpy(line, b + i, end - i);
    line[end - i] = '\0';
    char *p = line, *q;
    strtod(p, &q);
    if (q == p) return false;
    p = q;
    if (columns == 2) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != ',') return false;
        ++p;
        strtod(p, &q);
        if (q == p) return false;
        p = q;
    }
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '\0';
}

}  // namespace csv
