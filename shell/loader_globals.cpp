// The process-wide id under which the host keeps each thread's request state.
#include "shell/loader_globals.h"

ts_rsrc_id loader_globals_id = 0;
