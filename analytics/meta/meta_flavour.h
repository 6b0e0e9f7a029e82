/* The points in which the two builds of the metadata converter differ:
 * yq_meta (META_FLAVOUR_YQ) and metaconv (META_FLAVOUR_CONV). */
#ifndef META_FLAVOUR_H
#define META_FLAVOUR_H

#include <stdint.h>

#if defined(META_FLAVOUR_YQ) == defined(META_FLAVOUR_CONV)
#error "define exactly one of META_FLAVOUR_YQ and META_FLAVOUR_CONV"
#endif

#ifdef META_FLAVOUR_YQ
#define META_MODULE_NAME "yq_meta"
typedef int64_t meta_timestamp_t;
#define META_TIMESTAMP_INITIAL ((meta_timestamp_t)-1)
#define META_IS_TIME_ITEM(timestamp) ((timestamp) < 0)
#define META_REAL_DIGITS 5
#define META_JSON_BUFFER_SIZE 16000
#else
#define META_MODULE_NAME "metaconv"
typedef uint64_t meta_timestamp_t;
#define META_TIMESTAMP_INITIAL ((meta_timestamp_t)0)
#define META_IS_TIME_ITEM(timestamp) ((timestamp) == 0)
#define META_REAL_DIGITS 17
#define META_JSON_BUFFER_SIZE 131072
#endif

/* Buffer of the test programs. */
#define META_TEST_BUFFER_SIZE 4096

#endif
