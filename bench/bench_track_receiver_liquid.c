// The liquid-dsp receiver chain bench_track_receiver.py measures ours against:
// msresamp_crcf down to k samples per symbol, symsync_crcf (RRC polyphase
// matched filter with its own timing loop, 32 filters), a PLL on nco_crcf
// driven by the demodulator's phase error, and modemcf (QPSK) hard decisions.
// Built by the benchmark as a shared library; one call runs a whole block.
#include <liquid/liquid.h>
#include <stdlib.h>

typedef struct {
    msresamp_crcf rs;
    symsync_crcf ss;
    nco_crcf nco;
    modemcf dem;
    float complex *mid;
    float complex *syms;
    unsigned cap;
} chain;

enum { BLOCK = 4096 };

chain *chain_create(float sps, unsigned k, unsigned m, float beta, float bn_timing,
                    float bn_carrier) {
    chain *c = calloc(1, sizeof *c);
    c->rs = msresamp_crcf_create((float)k / sps, 60.0f);
    c->ss = symsync_crcf_create_rnyquist(LIQUID_FIRFILT_RRC, k, m, beta, 32);
    symsync_crcf_set_lf_bw(c->ss, bn_timing);
    c->nco = nco_crcf_create(LIQUID_VCO);
    nco_crcf_pll_set_bandwidth(c->nco, bn_carrier);
    c->dem = modemcf_create(LIQUID_MODEM_QPSK);
    c->cap = BLOCK * k + 64;
    c->mid = malloc(sizeof(float complex) * c->cap);
    c->syms = malloc(sizeof(float complex) * c->cap);
    return c;
}

// Returns the symbols written to out (at most n); their hard decisions go to idx.
unsigned chain_run(chain *c, const float complex *x, unsigned n, float complex *out,
                   unsigned *idx) {
    unsigned w = 0;
    for (unsigned i = 0; i < n; i += BLOCK) {
        unsigned nb = n - i < BLOCK ? n - i : BLOCK, nm = 0, ns = 0;
        msresamp_crcf_execute(c->rs, (float complex *)x + i, nb, c->mid, &nm);
        symsync_crcf_execute(c->ss, c->mid, nm, c->syms, &ns);
        for (unsigned j = 0; j < ns; j++) {
            float complex z;
            unsigned s;
            nco_crcf_mix_down(c->nco, c->syms[j], &z);
            modemcf_demodulate(c->dem, z, &s);
            nco_crcf_pll_step(c->nco, modemcf_get_demodulator_phase_error(c->dem));
            nco_crcf_step(c->nco);
            if (w < n) {
                out[w] = z;
                idx[w] = s;
                w++;
            }
        }
    }
    return w;
}

void chain_destroy(chain *c) {
    msresamp_crcf_destroy(c->rs);
    symsync_crcf_destroy(c->ss);
    nco_crcf_destroy(c->nco);
    modemcf_destroy(c->dem);
    free(c->mid);
    free(c->syms);
    free(c);
}
