/* Hex digit reading shared by the programs and libraries that link the
 * cipher (key settings, MAC addresses). Not part of any exported interface. */
#ifndef SEED_HEX_DIGIT_H
#define SEED_HEX_DIGIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of one hexadecimal digit (either case), or -1. */
__attribute__((visibility("hidden"))) int hex_digit_value(char c);

#ifdef __cplusplus
}
#endif

#endif
