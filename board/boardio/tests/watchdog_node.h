// The libboardio tests' stand-in watchdog node.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
int test_watchdog_node_add(void);
#ifdef __cplusplus
}
#endif
