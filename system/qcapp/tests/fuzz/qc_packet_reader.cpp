// Fuzz target of the QC packet reader: arbitrary bytes arrive in fragments
// whose sizes come from the input; every packet read is taken apart as the
// session does (test list, vendor text, RTC data), and its text also goes
// through the other text readers (RTC read-back, marker and command-line
// values, board type).
#include "app_qc.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace {

struct Stream {
    const uint8_t *data;
    size_t size;
    size_t at;
    uint8_t cut;
};

long read_fragment(void *ctx, void *buf, size_t size) {
    auto *s = static_cast<Stream *>(ctx);
    if (s->at >= s->size)
        return 0;
    size_t n = s->cut % 97 + 1;
    s->cut = static_cast<uint8_t>(s->cut * 31 + 7);
    if (n > size)
        n = size;
    if (n > s->size - s->at)
        n = s->size - s->at;
    __builtin_memcpy(buf, s->data + s->at, n);
    s->at += n;
    return static_cast<long>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    Stream stream{data + 1, size - 1, 0, data[0]};
    QC_PACKET packet;
    while (qc_read_packet(read_fragment, &stream, &packet)) {
        uint8_t tests[255];
        int count = qc_test_list(&packet, tests);
        if (count < 0 || count > 255)
            __builtin_trap();
        char text[QC_DATA_SIZE];
        qc_data_text(packet.data1, text, sizeof(text));
        qc_rtc_time time;
        qc_rtc_time_of(&packet, &time);
        (void)qc_rtc_time_valid(&time);
        static const bool silenced = freopen("/dev/null", "w", stdout) != nullptr;
        (void)silenced;
        (void)qc_parse_rtc_text(text);
        char value[QC_ID_MAX];
        for (const char *key : {"pcp=", "model_type=", "ethaddr=", "fw_ver="})
            qc_value_after(text, key, value);
        qc_board_type(text, value);
    }
    return 0;
}
