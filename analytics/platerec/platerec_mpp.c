/* Adapter of the plate recognizer's record over the NNIE plate network:
 * class and score filter, the network's box argument order, 32-byte text
 * copies. */
#include "platerec_mpp.h"

#include "yqnnielib.h"

#include <stdio.h>
#include <string.h>

/* Connects one recognizer record to the plate network. Create must run first, because it puts the
   handle in the record that processing and release rely on; release comes last. Processing filters
   the record's objects, hands each remaining box to the network with the frame address, and stores
   the answer in the same entry, so input and results share the record. */
int32_t platerec_create_mpp(MPP_PLATEREC_S *rec)
{
    /* A sub-label file without a count network is ignored. */
    int counting = rec->count_weight_file[0] != 0;
    rec->hPlaterecnet = platerecnet_nnie_create(rec->ocr_weight_file,
                                                counting ? rec->count_weight_file : NULL,
                                                rec->data_file,
                                                counting ? rec->data_sub_file : NULL);
    if (!rec->hPlaterecnet) {
        printf("ERROR: platerecnet_nnie_create failed\n");
        fflush(stdout);
        return -1;
    }
    return 0;
}

static void copy_text(char *field, const char *text)
{
    /* Zeroing first clears an older, longer text and makes a NULL text come out empty. A 40-byte
       text keeps its first 32 bytes without a terminator, so readers must bound the length. */
    memset(field, 0, PLATEREC_TEXT_LEN);
    if (text)
        strncpy(field, text, PLATEREC_TEXT_LEN);
}

int32_t platerec_process_mpp(MPP_PLATEREC_S *rec, uint64_t frame_addr)
{
    /* Without a network handle (its creation failed) nothing is read. */
    if (!rec->hPlaterecnet)
        return 0;
    int read = 0;
    for (int i = 0; i < rec->numobj && i < PLATEREC_MAX_OBJECTS; i++) {
        PLATEREC_OBJECT_S *obj = &rec->platerec_obj[i];
        /* Two characters are compared, so any class name starting with "lp" passes. A skipped
           entry keeps its old result fields, so the caller has to clear them beforehand. */
        if (!obj->class_name || strncmp(obj->class_name, "lp", 2) != 0)
            continue;
        if (obj->s32Score < PLATEREC_MIN_SCORE)
            continue;
        if (read >= PLATEREC_MAX_OBJECTS)
            break;
        int32_t corr = 0, l_idx = 0;
        const char *sub_text = NULL;
        /* The network takes both x values before both y values, unlike the field order in the
           record. */
        const char *text = platerecnet_nnie_process(rec->hPlaterecnet, frame_addr, obj->s32X0,
                                                    obj->s32X1, obj->s32Y0, obj->s32Y1, &corr,
                                                    &l_idx, &sub_text);
        if (text) {
            copy_text(obj->result_text, text);
            copy_text(obj->result_sub_text, sub_text);
            obj->corr = corr;
            obj->l_idx = l_idx;
            read++;
        } else {
            obj->result_text[0] = 0;
            obj->result_sub_text[0] = 0;
            obj->corr = 0;
            obj->l_idx = 0;
        }
    }
    return 0;
}

int32_t platerec_release_mpp(MPP_PLATEREC_S *rec)
{
    if (rec->hPlaterecnet)
        platerecnet_nnie_release(rec->hPlaterecnet);
    return 0;
}
