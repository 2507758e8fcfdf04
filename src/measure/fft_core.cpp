#include "measure/fft_core.h"
