/*
 * Tests the frame format: a 64-byte header built by qv_frame_header_make, an optional 24-byte
 * fragment extension and a payload, which qv_frame_parse accepts with 0 or refuses with -4. It
 * also covers sample-type codes, which are two letters whose bytes are taken as a uint16, together
 * with their element sizes and names. It covers qv_mean_power, which scales integer types to full
 * scale and reads payloads at any byte offset, and the qv_strerror texts. The helpers frame and
 * Parsed build a buffer from a header and run the parser with every output, keeping the return
 * code.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream/qv_frame.h"

namespace {

// Puts the header's 64 bytes first and fills the payload with 0x5a, so only header fields and
// buffer length decide the parse.
std::vector<uint8_t> frame(const qv_frame_header &h, size_t payload) {
    std::vector<uint8_t> b(64 + payload, 0x5a);
    memcpy(b.data(), &h, 64);
    return b;
}

// rc is declared last, so it is initialised after frag, payload and plen get their defaults; the
// parser's writes to them are therefore not reset, and frag = -1 shows whether the parser set it.
struct Parsed {
    qv_frame_header hdr;
    qv_frame_ext ext;
    int frag = -1;
    const uint8_t *payload = nullptr;
    size_t plen = 0;
    int rc;
    explicit Parsed(const std::vector<uint8_t> &b)
        : rc(qv_frame_parse(b.data(), b.size(), &hdr, &ext, &frag, &payload, &plen)) {}
};

// CI16 elements are 4 bytes each, per the table test below.
constexpr uint16_t CI16 = QV_SAMPLE_CODE('C', 'I');

TEST(StreamFrame, EndOfStreamParsesEmptyAndRefusesACount) {
    // The last argument is the element count. An end-of-stream frame parses with an empty payload
    // just past the header and fragment 0; a nonzero count or a sample type on it is refused.
    auto h = qv_frame_header_make(QV_KIND_EOS, 0, 0, 7, 1, 0, 0, 0);
    auto b = frame(h, 0);
    Parsed p(b);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.plen, 0u);
    EXPECT_EQ(p.payload, b.data() + 64);
    EXPECT_EQ(p.frag, 0);
    h.num_elements = 1;
    EXPECT_EQ(Parsed(frame(h, 0)).rc, -4);
    h.num_elements = 0;
    h.sample_type = CI16;
    EXPECT_EQ(Parsed(frame(h, 0)).rc, -4);
}

TEST(StreamFrame, SamplesFrameCountMustMatchPayload) {
    // Three 4-byte elements make 12 bytes, 76 in all; claiming 4 elements (16 bytes) against 12 is
    // refused.
    auto h = qv_frame_header_make(QV_KIND_SAMPLES, CI16, 12, 0, 0, 1e6, 0, 3);
    auto b = frame(h, 12);
    ASSERT_EQ(b.size(), 76u);
    Parsed p(b);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.plen, 12u);
    EXPECT_EQ(p.hdr.seq, 0u);
    h.num_elements = 4;
    EXPECT_EQ(Parsed(frame(h, 12)).rc, -4);
}

TEST(StreamFrame, ElementCountThatWrapsIsRefused) {
    // 4 * 2^62 wraps to 0: a frame with no payload must not claim 2^62 samples.
    auto h = qv_frame_header_make(QV_KIND_SAMPLES, CI16, 0, 0, 0, 0, 0, 1ull << 62);
    EXPECT_EQ(Parsed(frame(h, 0)).rc, -4);
    // 8 * (2^61 + 1) wraps to 8.
    h = qv_frame_header_make(QV_KIND_SAMPLES, QV_SAMPLE_CODE('C', 'F'), 8, 0, 0, 0, 0,
                             (1ull << 61) + 1);
    EXPECT_EQ(Parsed(frame(h, 8)).rc, -4);
    // Kind 1 elements are 16 bytes, and 16 * (2^60 + 1) wraps to 16, matching the payload, so only
    // an overflow check can refuse it.
    h = qv_frame_header_make(QV_KIND_TLM16, 0, 16, 0, 0, 0, 0, (1ull << 60) + 1);
    EXPECT_EQ(Parsed(frame(h, 16)).rc, -4);
}

TEST(StreamFrame, HeaderFieldsAndFlagsChecked) {
    auto h = qv_frame_header_make(QV_KIND_SAMPLES, CI16, 4, 0, 0, 0, 0, 1);
    // Flag value 1 announces the extension, so at least 64 + 24 = 88 bytes are needed.
    h.flags = 1;
    auto b = frame(h, 16);  // 80 bytes: too short for the extension
    EXPECT_EQ(Parsed(b).rc, -4);
    for (size_t len : {64, 88, 200}) {
        // Flag value 2 is refused at lengths below, equal to and above 88, so it fails on its own,
        // not on size.
        h.flags = 2;
        EXPECT_EQ(Parsed(frame(h, len - 64)).rc, -4) << len;
    }
    h.flags = 0;
    // host_rep must be "EEEI", version 2 and magic starting with 'Q'; each is broken alone and
    // restored before the next.
    memcpy(h.host_rep, "IEEE", 4);
    EXPECT_EQ(Parsed(frame(h, 4)).rc, -4);
    memcpy(h.host_rep, "EEEI", 4);
    h.version = 1;
    EXPECT_EQ(Parsed(frame(h, 4)).rc, -4);
    h.version = 2;
    h.magic[0] = 'X';
    EXPECT_EQ(Parsed(frame(h, 4)).rc, -4);
    h.magic[0] = 'Q';
    h.kind = 3;  // no element size
    EXPECT_EQ(Parsed(frame(h, 4)).rc, -4);
    h.kind = 0;
    // With every field restored, the same 68-byte frame parses, so each -4 above came from the one
    // field changed.
    EXPECT_EQ(Parsed(frame(h, 4)).rc, 0);
    std::vector<uint8_t> short_buf(63);
    EXPECT_EQ(Parsed(short_buf).rc, -4);
    qv_frame_header hdr;
    qv_frame_ext ext;
    int frag;
    const uint8_t *pl;
    size_t plen;
    auto ok = frame(h, 4);
    // A null buffer, a null ext output or a null length output is refused rather than
    // dereferenced.
    EXPECT_EQ(qv_frame_parse(nullptr, 68, &hdr, &ext, &frag, &pl, &plen), -4);
    EXPECT_EQ(qv_frame_parse(ok.data(), 68, &hdr, nullptr, &frag, &pl, &plen), -4);
    EXPECT_EQ(qv_frame_parse(ok.data(), 68, &hdr, &ext, &frag, &pl, nullptr), -4);
}

TEST(StreamFrame, FragmentExtensionReadAndPayloadAfterIt) {
    auto h = qv_frame_header_make(QV_KIND_SAMPLES, CI16, 8, 3, 0, 0, 0, 2);
    h.flags = 1;
    std::vector<uint8_t> b(88 + 8);
    memcpy(b.data(), &h, 64);
    // The fields are index, count, total_bytes and offset in that order: fragment 1 of 3, bytes 8
    // to 15 of 24.
    qv_frame_ext e{1, 3, 24, 8};
    memcpy(b.data() + 64, &e, 24);
    Parsed p(b);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.frag, 1);
    EXPECT_EQ(p.ext.index, 1u);
    EXPECT_EQ(p.ext.count, 3u);
    EXPECT_EQ(p.ext.total_bytes, 24u);
    EXPECT_EQ(p.ext.offset, 8u);
    // The payload starts after the extension, at 88, and its 8 bytes match two CI16 elements.
    EXPECT_EQ(p.payload, b.data() + 88);
    EXPECT_EQ(p.plen, 8u);
}

// The S codes are valid and sized yet named UNKNOWN. Kind 0 uses the sample size, kind 1 is always
// 16 bytes and kind 2 is 0.
TEST(StreamFrame, SampleTypeTable) {
    const char *letters[] = {"CF", "CD", "CL", "CI", "CB", "SF", "SD", "SL", "SI", "SB"};
    const uint16_t values[] = {0x4643, 0x4443, 0x4C43, 0x4943, 0x4243,
                               0x4653, 0x4453, 0x4C53, 0x4953, 0x4253};
    const size_t sizes[] = {8, 16, 8, 4, 2, 4, 8, 4, 2, 1};
    const char *tokens[] = {"CF32", "CF64", "CI32", "CI16", "CI8",
                            "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"};
    for (int i = 0; i < 10; ++i) {
        uint16_t code;
        memcpy(&code, letters[i], 2);
        EXPECT_EQ(code, values[i]);
        EXPECT_EQ(qv_sample_size(code), sizes[i]);
        EXPECT_EQ(qv_sample_type_is_valid(code), 1);
        EXPECT_STREQ(qv_sample_type_str(code), tokens[i]);
        EXPECT_EQ(qv_element_size(0, code), sizes[i]);
        EXPECT_EQ(qv_element_size(1, code), 16u);
        EXPECT_EQ(qv_element_size(2, code), 0u);
    }
    // 0x10004643 has CF in its low 16 bits, so the whole 32-bit value is checked, not just the low
    // half.
    for (uint32_t bad : {0u, 0x4343u, 0x10004643u}) {
        EXPECT_EQ(qv_sample_size(bad), 0u);
        EXPECT_EQ(qv_sample_type_is_valid(bad), 0);
        EXPECT_STREQ(qv_sample_type_str(bad), "UNKNOWN");
    }
}

TEST(StreamFrame, MeanPower) {
    const int8_t cb[] = {127, 0, 0, -128};
    // Bytes are scaled by 128: (127/128)^2 for the first sample plus (-128/128)^2 = 1 for the
    // second, averaged over 2.
    EXPECT_DOUBLE_EQ(qv_mean_power(0x4243, cb, 2),
                     (127.0 * 127.0 / (128.0 * 128.0) + 1.0) / 2.0);
    const float sf[] = {1, 1, 1, 1};
    // The non-complex SF type gives 0, while CF {1, 1} gives 1 + 1 = 2 per sample.
    EXPECT_EQ(qv_mean_power(0x4653, sf, 2), 0.0);
    EXPECT_EQ(qv_mean_power(0x4643, sf, 2), 2.0);
    EXPECT_EQ(qv_mean_power(0x4643, nullptr, 2), 0.0);
    EXPECT_EQ(qv_mean_power(0x4643, sf, 0), 0.0);
    const int32_t cl[] = {INT32_MIN, 0};
    // INT32_MIN / 2^31 = -1 exactly, so power is 1.
    EXPECT_EQ(qv_mean_power(0x4C43, cl, 1), 1.0);
}

// A received payload is read where it lies in its message, at any offset: each
// complex type gives the same power at offsets 0 to 7.
template <class C>
void expect_power_at_every_offset(uint16_t code, const std::vector<C> &comps, double scale) {
    // n counts complex samples, two components each, and want is the sum of squared scaled
    // components over n.
    const size_t n = comps.size() / 2;
    double want = 0.0;
    for (C c : comps) want += ((double)c / scale) * ((double)c / scale);
    want /= (double)n;
    // buf is 8-aligned, so copying at offsets 0 to 7 places every type off its natural alignment;
    // 8 + 48 bytes fits six doubles at offset 7.
    alignas(8) uint8_t buf[8 + 6 * sizeof(double)];
    for (size_t off = 0; off < 8; ++off) {
        memcpy(buf + off, comps.data(), comps.size() * sizeof(C));
        EXPECT_DOUBLE_EQ(qv_mean_power(code, buf + off, n), want) << "offset " << off;
    }
}

TEST(StreamFrame, MeanPowerAtEveryOffset) {
    expect_power_at_every_offset<int8_t>(QV_SAMPLE_CODE('C', 'B'), {127, -128, 3, -5, 0, 64},
                                         128.0);
    expect_power_at_every_offset<int16_t>(QV_SAMPLE_CODE('C', 'I'),
                                          {32767, -32768, 100, -7, 1, 0}, 32768.0);
    expect_power_at_every_offset<int32_t>(QV_SAMPLE_CODE('C', 'L'),
                                          {INT32_MAX, INT32_MIN, 1 << 20, -3, 0, 5},
                                          2147483648.0);
    expect_power_at_every_offset<float>(QV_SAMPLE_CODE('C', 'F'),
                                        {0.5f, -1.25f, 3.0f, 0.0f, -2.0f, 0.125f}, 1.0);
    expect_power_at_every_offset<double>(QV_SAMPLE_CODE('C', 'D'),
                                         {0.5, -1.25, 3.0, 0.0, -2.0, 0.125}, 1.0);
}

TEST(StreamFrame, StatusTexts) {
    EXPECT_STREQ(qv_strerror(0), "Success");
    EXPECT_STREQ(qv_strerror(-7), "Frame exceeds transport max_payload");
    EXPECT_STREQ(qv_strerror(-8), "Interrupted by qv_stream_interrupt");
    EXPECT_STREQ(qv_strerror(-10), "End of stream: the sender has finished");
    // Codes past -10 and positive codes fall to the generic text.
    EXPECT_STREQ(qv_strerror(-11), "Unknown error");
    EXPECT_STREQ(qv_strerror(1), "Unknown error");
}

}  // namespace
