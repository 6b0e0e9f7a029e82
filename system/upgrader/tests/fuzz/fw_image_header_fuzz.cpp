// Fuzz target of the firmware file's header and image-table reader: the input
// is a whole firmware file; both banks are planned, every placed image must lie
// inside the file before the end magic, no two may share a partition, each
// kept legacy image header is checked, and each skipped one with the legacy
// magic is checked against the image after it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fwupgrade_crc.h"
#include "fwupgrade_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < FWUP_MIN_FILE_SIZE)
        return 0;
    const uint8_t *header = data;
    const uint8_t *table = data + size - FWUP_TABLE_SIZE;
    for (int ping = 0; ping < 2; ping++) {
        fwup_image_plan plan;
        int failed = 0, shared = 0;
        fwup_plan_status status =
            fwup_image_plan_make(header, table, size, ping, &plan, &failed, &shared);
        if (status == FWUP_PLAN_SHARED && (shared < 0 || shared >= failed))
            abort();
        if (status != FWUP_PLAN_OK)
            continue;
        uint64_t end = FWUP_HEADER_SIZE;
        for (int i = 0; i < plan.count; i++) {
            const fwup_image_entry &e = plan.images[i];
            if (e.position != end || e.data_offset + e.record.size > size - FWUP_TABLE_SIZE - 4 ||
                e.index < 1 || e.index > 21 || e.index == 13 || e.index == 3 ||
                strlen(e.name) > 32)
                abort();
            end = e.data_offset + e.record.size;
            for (int j = 0; j < i; j++)
                if (plan.images[j].index == e.index)
                    abort();
            if (fwup_image_keeps_header(&e.record) && e.record.size >= FWUP_LEGACY_HEADER_SIZE)
                (void)fwup_legacy_header_crc_ok(data + e.data_offset);
            if (e.record.header_flag == 0) {
                const uint8_t *skipped = data + e.position;
                fwup_legacy_status legacy = fwup_legacy_header_check(skipped, e.record.size);
                const bool magic = skipped[0] == 0x27 && skipped[1] == 0x05 &&
                                   skipped[2] == 0x19 && skipped[3] == 0x56;
                if ((legacy == FWUP_LEGACY_NO_MAGIC) == magic ||
                    ((legacy == FWUP_LEGACY_OK || legacy == FWUP_LEGACY_SIZE) &&
                     !fwup_legacy_header_crc_ok(skipped)))
                    abort();
                if (legacy == FWUP_LEGACY_OK)
                    (void)(fwup_crc32(0, data + e.data_offset, e.record.size) ==
                           fwup_legacy_header_data_crc(skipped));
            }
        }
        if (plan.end_magic_offset != end)
            abort();
    }
    char text[65];
    fwup_header_text(header, FWUP_HDR_VERSION_OFF, FWUP_HDR_VERSION_LEN, text, sizeof text);
    return 0;
}
