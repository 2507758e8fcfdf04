// Reed-Solomon codec: field and generator, encoder against a polynomial
// long division written here, decoder on random error patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "coding/rs_core.h"

namespace {

// A Reed-Solomon code: parity count, symbol bits J, field polynomial without its x^J term, first
// root exponent and stride between root exponents.
struct Code {
    int nroots, J;
    unsigned poly;
    int fr, stride;
};

// Plain bit-serial field arithmetic, independent of the codec's tables.
struct Field {
    unsigned J, poly;
    // Shift-and-add: adds a for each set bit of b, doubling a and reducing by x^J plus poly
    // whenever bit J appears. In GF(16) with poly 3, mul(8, 2) gives 16, reduced to 3.
    unsigned mul(unsigned a, unsigned b) const {
        unsigned r = 0;
        for (unsigned i = 0; i < J; ++i) {
            if (b & (1u << i)) r ^= a;
            a <<= 1;
            if (a & (1u << J)) a ^= (1u << J) | poly;
        }
        return r;
    }
    // Square-and-multiply over the bits of e.
    unsigned pow(unsigned a, uint64_t e) const {
        unsigned r = 1;
        for (; e; e >>= 1, a = mul(a, a))
            if (e & 1) r = mul(r, a);
        return r;
    }
};

struct CodecDeleter {
    void operator()(rs_codec *c) const { rs_codec_destroy(c); }
};
using CodecPtr = std::unique_ptr<rs_codec, CodecDeleter>;

CodecPtr make(const Code &k) {
    return CodecPtr(rs_codec_create(k.nroots, k.J, k.poly, k.fr, k.stride));
}

// Parity as the remainder of info(x) x^nroots by g(x), by long division over
// a generator built from the roots with the slow field.
std::vector<uint8_t> reference_parity(const Code &k, const std::vector<uint8_t> &info) {
    // Builds g as the product of (x + r) over the roots, coefficients from low to high: ng[j + 1]
    // ^= g[j] multiplies by x and ng[j] ^= g[j] r adds r times g. The root exponent is formed in
    // unsigned 32-bit arithmetic, so a negative first root wraps.
    Field f{(unsigned)k.J, k.poly};
    const unsigned n = (1u << k.J) - 1;
    std::vector<unsigned> g{1};
    for (int i = 0; i < k.nroots; ++i) {
        unsigned r = f.pow(2, (uint64_t)(uint32_t)(k.fr + i) * (uint32_t)k.stride % n);
        std::vector<unsigned> ng(g.size() + 1, 0);
        for (size_t j = 0; j < g.size(); ++j) {
            ng[j + 1] ^= g[j];
            ng[j] ^= f.mul(g[j], r);
        }
        g = ng;
    }
    // Dividend coefficients from the highest power down.
    std::vector<unsigned> d(info.begin(), info.end());
    // info[0] is the highest power; nroots zero coefficients follow for the x^nroots shift.
    d.resize(info.size() + k.nroots, 0);
    for (size_t i = 0; i < info.size(); ++i) {
        unsigned q = d[i];
        if (!q) continue;
        // g runs low to high while d runs high to low, hence g[nroots - j]; the monic top
        // coefficient zeroes d[i].
        for (int j = 0; j <= k.nroots; ++j) d[i + j] ^= f.mul(q, g[k.nroots - j]);
    }
    return std::vector<uint8_t>(d.end() - k.nroots, d.end());
}

// Spans symbol sizes from 2 to 8 bits, strides up to 11 and up to 64 parity symbols.
const Code kCodes[] = {
    {32, 8, 29, 1, 1},      // RS(255, 223), the default code
    {32, 8, 0x87, 112, 11}, // CCSDS roots over the conventional basis
    {16, 8, 29, 0, 1},
    {4, 4, 3, 1, 1},
    {14, 4, 3, 1, 1},       // k = 1
    {2, 2, 3, 1, 1},        // GF(4), n = 3, k = 1
    {6, 3, 3, 5, 2},
    {10, 5, 5, 3, 3},
    {64, 8, 0x2b, 7, 7},
    {20, 7, 9, 1, 1},
    {40, 8, 29, -40, 1},    // a negative first root is taken as unsigned
};

class RsCodes : public ::testing::TestWithParam<Code> {};

TEST_P(RsCodes, ParityMatchesLongDivisionAndWordIsCodeword) {
    const Code k = GetParam();
    CodecPtr c = make(k);
    ASSERT_TRUE(c);
    const unsigned n = c->n, kk = c->k;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<uint8_t> info(kk), word(n);
        // n = 2^J - 1 is an all-ones mask, so each symbol stays inside the field.
        for (auto &v : info) v = rng() & n;
        ASSERT_EQ(rs_codec_encode(c.get(), info.data(), kk, word.data(), n), n);
        EXPECT_TRUE(std::equal(info.begin(), info.end(), word.begin()));
        std::vector<uint8_t> want = reference_parity(k, info);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), word.begin() + kk));
        EXPECT_EQ(rs_codec_codeword_ok(c.get(), word.data(), n), 1);
        // Prefilled with 0xAA so any syndrome left unwritten shows as nonzero.
        std::vector<uint8_t> s(k.nroots, 0xAA);
        ASSERT_EQ(rs_codec_syndromes(c.get(), word.data(), n, s.data(), s.size()),
                  (size_t)k.nroots);
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](uint8_t v) { return v == 0; }));
    }
}

// Syndromes against Horner evaluation with the slow field.
TEST_P(RsCodes, SyndromesMatchHorner) {
    const Code k = GetParam();
    CodecPtr c = make(k);
    ASSERT_TRUE(c);
    Field f{(unsigned)k.J, k.poly};
    const unsigned n = c->n;
    std::mt19937 rng(3);
    std::vector<uint8_t> word(n), s(k.nroots);
    for (auto &v : word) v = rng() & n;
    rs_syndromes(c.get(), word.data(), s.data());
    for (int i = 0; i < k.nroots; ++i) {
        unsigned r = f.pow(2, (uint64_t)(uint32_t)(k.fr + i) * (uint32_t)k.stride % n);
        unsigned acc = 0;
        // Horner from word[0] as the highest power evaluates word(x) at root r.
        for (unsigned j = 0; j < n; ++j) acc = f.mul(acc, r) ^ word[j];
        EXPECT_EQ(s[i], acc) << "root " << i;
    }
}

TEST_P(RsCodes, CorrectsUpToEErrorsAndNeverWritesOnFailure) {
    const Code k = GetParam();
    CodecPtr c = make(k);
    ASSERT_TRUE(c);
    const unsigned n = c->n, kk = c->k, e = c->e;
    std::mt19937 rng(11);
    std::vector<unsigned> idx(n);
    for (unsigned i = 0; i < n; ++i) idx[i] = i;
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<uint8_t> info(kk), word(n);
        for (auto &v : info) v = rng() & n;
        rs_codec_encode(c.get(), info.data(), kk, word.data(), n);
        // e is half of nroots; each error XORs a value from 1 to n into a distinct shuffled
        // position, so it is always a real symbol error.
        const unsigned nerr = trial % (e + 2);  // 0..e+1
        std::shuffle(idx.begin(), idx.end(), rng);
        std::vector<uint8_t> bad = word;
        for (unsigned q = 0; q < nerr; ++q) bad[idx[q]] ^= 1 + rng() % n;
        std::vector<uint8_t> got = bad;
        int rc = rs_codec_decode(c.get(), got.data(), n);
        // Up to e errors must be corrected and counted exactly; beyond that the decoder either
        // returns -1 with the buffer untouched or miscorrects to another valid codeword.
        if (nerr <= e) {
            EXPECT_EQ(rc, (int)nerr);
            EXPECT_EQ(got, word);
        } else if (rc == -1) {
            EXPECT_EQ(got, bad);
        } else {
            // A miscorrection lands on some other codeword.
            EXPECT_GT(rc, 0);
            EXPECT_EQ(rs_codec_codeword_ok(c.get(), got.data(), n), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, RsCodes, ::testing::ValuesIn(kCodes));

TEST(Rs, DefaultCodeCorrectsTwoSymbols) {
    CodecPtr c(rs_codec_create(32, 8, 29, 1, 1));
    ASSERT_TRUE(c);
    EXPECT_EQ(rs_codec_get_n(c.get()), 255);
    EXPECT_EQ(rs_codec_get_k(c.get()), 223);
    EXPECT_EQ(rs_codec_get_e(c.get()), 16);
    EXPECT_EQ(rs_codec_get_nroots(c.get()), 32);
    EXPECT_EQ(rs_codec_get_symbol_bits(c.get()), 8);
    uint8_t info[223], word[255];
    for (int i = 0; i < 223; ++i) info[i] = (uint8_t)i;
    ASSERT_EQ(rs_codec_encode(c.get(), info, 223, word, 255), 255u);
    word[3] ^= 0xFF;
    word[40] ^= 0x01;
    EXPECT_EQ(rs_codec_decode(c.get(), word, 255), 2);
    EXPECT_EQ(0, memcmp(word, info, 223));
}

TEST(Rs, SmallCodeGeneratorAndParity) {
    // GF(16) with polynomial 3 and roots alpha^1 to alpha^4.
    CodecPtr c(rs_codec_create(4, 4, 3, 1, 1));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->n, 15u);
    EXPECT_EQ(c->k, 11u);
    uint8_t g[5];
    // The generator needs nroots + 1 = 5 slots; capacity 4 is refused.
    EXPECT_EQ(rs_codec_generator(c.get(), g, 4), 0u);
    ASSERT_EQ(rs_codec_generator(c.get(), g, 5), 5u);
    // Low to high with the monic 1 last; the constant is alpha^(1+2+3+4) = alpha^10 = 7 in this
    // field.
    const uint8_t want_g[5] = {7, 8, 12, 13, 1};
    EXPECT_EQ(0, memcmp(g, want_g, 5));
    uint8_t info[11], word[15];
    for (int i = 0; i < 11; ++i) info[i] = (uint8_t)(i + 1);
    ASSERT_EQ(rs_codec_encode(c.get(), info, 11, word, 15), 15u);
    const uint8_t want_p[4] = {11, 10, 14, 6};
    EXPECT_EQ(0, memcmp(word + 11, want_p, 4));
}

TEST(Rs, CcsdsGeneratorIsPalindromic) {
    CodecPtr c(rs_codec_create(32, 8, 0x87, 112, 11));
    ASSERT_TRUE(c);
    const uint8_t *g = rs_generator(c.get());
    const uint8_t head[6] = {1, 91, 127, 86, 16, 30};
    EXPECT_EQ(0, memcmp(g, head, 6));
    // Root exponents 11(112 + i) and 11(143 - i) sum to 11 * 255, so the roots pair up as
    // reciprocals and g equals its own reversal.
    for (int i = 0; i <= 32; ++i) EXPECT_EQ(g[i], g[32 - i]);
}

TEST(Rs, LengthAndCapacityRefusalsWriteNothing) {
    CodecPtr c(rs_codec_create(32, 8, 29, 1, 1));
    std::vector<uint8_t> info(224, 5), out(256, 0xEE);
    // The information length must be exactly 223 and the output capacity at least 255.
    EXPECT_EQ(rs_codec_encode(c.get(), info.data(), 222, out.data(), 255), 0u);
    EXPECT_EQ(rs_codec_encode(c.get(), info.data(), 224, out.data(), 255), 0u);
    EXPECT_EQ(rs_codec_encode(c.get(), info.data(), 223, out.data(), 254), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xEE; }));
    // Syndromes need word length 255 and capacity 32; the failed calls must not write info[0].
    EXPECT_EQ(rs_codec_syndromes(c.get(), out.data(), 254, info.data(), 32), 0u);
    EXPECT_EQ(rs_codec_syndromes(c.get(), out.data(), 255, info.data(), 31), 0u);
    EXPECT_EQ(info[0], 5);
    std::vector<uint8_t> zeros(255, 0);
    EXPECT_EQ(rs_codec_codeword_ok(c.get(), zeros.data(), 255), 1);
    EXPECT_EQ(rs_codec_codeword_ok(c.get(), zeros.data(), 254), 0);
    // A wrong length gives -2 from decode and 0 from codeword_ok; the all-zero word is a codeword
    // needing no corrections.
    EXPECT_EQ(rs_codec_decode(c.get(), zeros.data(), 254), -2);
    EXPECT_EQ(rs_codec_decode(c.get(), zeros.data(), 255), 0);
    // Both size queries return the full word and syndrome counts whatever count is passed.
    EXPECT_EQ(rs_codec_encode_max_out(c.get(), 5), 255u);
    EXPECT_EQ(rs_codec_syndromes_max_out(c.get(), 5), 32u);
}

TEST(Rs, EncodeInPlaceAndOverlapping) {
    CodecPtr c(rs_codec_create(32, 8, 29, 1, 1));
    std::vector<uint8_t> info(223), want(255);
    for (int i = 0; i < 223; ++i) info[i] = (uint8_t)(i * 7 + 1);
    rs_codec_encode(c.get(), info.data(), 223, want.data(), 255);
    std::vector<uint8_t> buf(320);
    std::copy(info.begin(), info.end(), buf.begin());
    // Encoding in place keeps the information at the front and appends parity after it.
    ASSERT_EQ(rs_codec_encode(c.get(), buf.data(), 223, buf.data(), 255), 255u);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
    // Output placed 20 or 1 symbols before or after the input overlaps it, yet must still hold the
    // right word.
    for (int shift : {-20, -1, 1, 20}) {
        std::fill(buf.begin(), buf.end(), 0);
        std::copy(info.begin(), info.end(), buf.begin() + 30);
        uint8_t *out = buf.data() + 30 + shift;
        ASSERT_EQ(rs_codec_encode(c.get(), buf.data() + 30, 223, out, 255), 255u);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out)) << shift;
    }
}

TEST(Rs, RefusedParameters) {
    struct P { int nroots, J; unsigned poly; int fr, stride; };
    // Every refused stride (0, 3, 5, 17, 255) shares a factor with n = 15 or 255, while the
    // accepted ones in kCodes are coprime to their n; polynomials 15 and 1 for J=4 and 0x11 for
    // J=8 are not primitive.
    const P bad[] = {
        {0, 8, 29, 1, 1}, {1, 8, 29, 1, 1}, {3, 8, 29, 1, 1}, {66, 8, 29, 1, 1},
        {16, 4, 3, 1, 1}, {32, 1, 1, 1, 1}, {32, 9, 29, 1, 1}, {32, 8, 28, 1, 1},
        {32, 8, 0, 1, 1}, {32, 8, 256, 1, 1}, {4, 4, 15, 1, 1}, {4, 4, 1, 1, 1},
        {4, 4, 3, 1, 0}, {4, 4, 3, 1, 3}, {4, 4, 3, 1, 5}, {32, 8, 29, 1, 5},
        {32, 8, 29, 1, 17}, {32, 8, 29, 1, 255}, {32, 8, 0x11, 1, 1},
        // first_root + i wraps past 2^32 within the roots
        {8, 8, 29, -1, 1}, {32, 8, 29, -31, 1}, {4, 5, 5, -2, 1}, {2, 3, 3, -1, 3},
    };
    for (const P &p : bad)
        EXPECT_EQ(rs_codec_create(p.nroots, p.J, p.poly, p.fr, p.stride), nullptr)
            << p.nroots << " " << p.J << " " << p.poly << " " << p.stride;
    CodecPtr ok(rs_codec_create(14, 4, 3, 1, 1));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->k, 1u);
    // The last root exponent may be 2^32 - 1 itself.
    CodecPtr top(rs_codec_create(8, 8, 29, -8, 1));
    ASSERT_TRUE(top);
    // First roots 2^32 - 8 to 2^32 - 1; the last is 255 * 16843009, so its log is 0.
    EXPECT_EQ(top->root_log[7], (uint8_t)(0xFFFFFFFFu % 255));
    // Only the low 16 bits of the field polynomial count.
    CodecPtr wide(rs_codec_create(32, 8, 0x1001D, 1, 1));
    ASSERT_TRUE(wide);
    // 0x1001D keeps its low 16 bits, 0x001D = 29.
    EXPECT_EQ(wide->field_poly, 29u);
    EXPECT_EQ(rs_init(nullptr, nullptr), 0);
    rs_codec_destroy(nullptr);
}

// Every primitive polynomial of degree 8 builds a field; the others are refused.
TEST(Rs, PrimitivityMatchesMultiplicativeOrder) {
    int accepted = 0;
    // Odd polynomials only; the multiplicative order of x (value 2) is counted up to a cap of 300,
    // and the polynomial is primitive exactly when the order is 255.
    for (unsigned poly = 1; poly < 256; poly += 2) {
        Field f{8, poly};
        unsigned x = 2, order = 1;
        while (x != 1 && order < 300) {
            x = f.mul(x, 2);
            ++order;
        }
        const bool primitive = order == 255;
        CodecPtr c(rs_codec_create(32, 8, poly, 1, 1));
        EXPECT_EQ((bool)c, primitive) << poly;
        accepted += primitive;
    }
    EXPECT_EQ(accepted, 16);  // phi(255) / 8
}

// Symbols outside the field must not reach past a table.
TEST(Rs, OutOfFieldSymbolsAreHarmless) {
    CodecPtr c(rs_codec_create(4, 4, 3, 1, 1));
    uint8_t word[15], s[4];
    // Each symbol carries bits above J = 4; the syndromes must still stay below 16.
    for (int i = 0; i < 15; ++i) word[i] = (uint8_t)(0xF0 | i);
    rs_syndromes(c.get(), word, s);
    for (uint8_t v : s) EXPECT_LT(v, 16);
    (void)rs_decode(c.get(), word);
}

}  // namespace

namespace {

// Storage whose rs_init refused its parameters is all zero: the engine must
// not read past its tables when handed it anyway.
TEST(Rs, EngineOnRefusedStorageIsHarmless) {
    rs_codec c;
    // Fields run symbol bits, field polynomial, parity count, first root, stride.
    const rs_code_params bad = {8, 28, 32, 1, 1};  // even field polynomial
    EXPECT_EQ(rs_init(&c, &bad), 0);
    EXPECT_EQ(c.nroots, 0);
    uint8_t word[255] = {1, 2, 3}, par[64] = {};
    // On refused storage the engine calls must all return without touching word, and the codeword
    // check reports success.
    rs_encode(&c, word, par);
    rs_syndromes(&c, word, par);
    EXPECT_EQ(rs_codeword_ok(&c, word), 1);
    EXPECT_EQ(rs_decode(&c, word), 0);
    EXPECT_EQ(word[0], 1);
    EXPECT_EQ(rs_decode(nullptr, word), -1);
    EXPECT_EQ(rs_codeword_ok(nullptr, word), 0);
    EXPECT_EQ(rs_generator(nullptr), nullptr);
    // The same storage accepts a valid code afterwards; the top generator coefficient is the monic
    // 1.
    const rs_code_params ok = {4, 3, 4, 1, 1};
    ASSERT_EQ(rs_init(&c, &ok), 1);
    EXPECT_EQ(rs_generator(&c)[4], 1);
}

}  // namespace
