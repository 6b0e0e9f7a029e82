/* Readers of one item of a metadata line, given as the bytes [begin, end)
 * of the line (no terminator needed at end): what parse_time and parse_obj
 * do on a zero-terminated item, without copying it. */
#ifndef META_ITEMS_H
#define META_ITEMS_H

#include "meta_json.h"

void meta_read_time(const char *begin, const char *end, meta_timestamp_t *timestamp, int32_t *process_time);
void meta_read_obj(const char *begin, const char *end, OBJ *obj);

#endif
