// Kaiser's window-design formulas.
#pragma once

#include "common/qv_common.h"

// Kaiser window parameter for a stop-band attenuation.
// atten_db: attenuation in dB (below 21 gives 0; NaN gives NaN).
QV_API double kaiser_beta(double atten_db) QV_NOEXCEPT;
// Taps per arm of a polyphase Kaiser prototype; 0 when num_phases <= 0,
// f2 <= f1, an argument is not finite or the length does not fit 32 bits.
// num_phases: arms P (>= 1). atten_db: stop-band attenuation, dB.
// f1, f2: transition-band edges, cycles per sample of the prototype, f1 < f2.
QV_API unsigned kaiser_num_taps(int num_phases, double atten_db, double f1, double f2) QV_NOEXCEPT;
