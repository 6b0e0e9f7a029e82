/* Names of the number formats. */
#include <string.h>

#include "platenet/cfg.h"

/* Maps number format codes to names and back through one table; a code without a row gives
   "Unknown", and a text without a match gives 0. */
static const struct {
    int code;
    const char *lower;
    const char *upper;
} formats[] = {
    {FFMT_FLT16, "flt16", "FLT16"}, {FFMT_FLT32, "flt32", "FLT32"},
    {FFMT_FIX08, "fix08", "FIX08"}, {FFMT_FIX16, "fix16", "FIX16"},
    {FFMT_FIX32, "fix32", "FIX32"}, {FFMT_INT08, "int08", "INT08"},
    {FFMT_INT16, "int16", "INT16"}, {FFMT_INT32, "int32", "INT32"},
};

const char *ffmt2str(int ffmt)
{
    for (size_t i = 0; i < sizeof(formats) / sizeof(formats[0]); ++i)
        if (formats[i].code == ffmt)
            return formats[i].lower;
    return "Unknown";
}

int str2ffmt(const char *s)
{
    if (!s)
        return 0;
    /* The name may sit anywhere in s. When several occur, the earliest table row wins, not the
       earliest in the text, and mixed case does not match. */
    for (size_t i = 0; i < sizeof(formats) / sizeof(formats[0]); ++i)
        if (strstr(s, formats[i].lower) || strstr(s, formats[i].upper))
            return formats[i].code;
    return 0;
}
