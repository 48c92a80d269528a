/*
 * The real PHP 4.3.11 (the embed-asan build's libphp4.so) as a library for
 * the real-engine fuzz target: one SAPI of our own, started once on the
 * calling thread, whose requests run one file each and capture the output.
 */
#ifndef KESTRALON_FUZZ_REAL_ENGINE_ENGINE_SAPI_H
#define KESTRALON_FUZZ_REAL_ENGINE_ENGINE_SAPI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the engine with the settings of the ini file (which loads the
 * module). Returns 0 on success. */
int engine_start(const char *ini_path);

/* Runs PATH in a request of its own, with at most OP_BUDGET ops executed
 * (0: no budget) before the engine's timeout ends the request between two
 * ops. The request's output is kept until the next request. */
void engine_run(const char *path, long op_budget);
const char *engine_output(size_t *length);

/* The number of functions and classes in the thread's tables now. */
void engine_table_sizes(unsigned *functions, unsigned *classes);

/* The number of requests whose op budget ran out. */
unsigned long engine_budget_timeouts(void);

#ifdef __cplusplus
}
#endif

#endif
