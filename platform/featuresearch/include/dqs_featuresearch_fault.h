/* Fault hook of the feature-search stand-in for tests (not part of the
 * outside library's interface): while code is non-zero, every delete
 * returns it and removes nothing. */
#ifndef PLATFORM_DQS_FEATURESEARCH_FAULT_H
#define PLATFORM_DQS_FEATURESEARCH_FAULT_H

#ifdef __cplusplus
extern "C" {
#endif

void dqs_fault_set_delete_code(int code);

#ifdef __cplusplus
}
#endif

#endif
