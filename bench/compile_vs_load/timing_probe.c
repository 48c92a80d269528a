/*
 * A test extension for the real PHP 4.3 (compiled against its own headers)
 * that times, in the same engine and request, the two ways a script's
 * compiled form comes to be:
 *
 *   probe_compile(PATH)     compiles the plain source file with the engine's
 *                           compiler, as include does, then destroys the op
 *                           array and removes the functions and classes the
 *                           compiler declared. Returns the seconds that the
 *                           compile took (the clean-up is not timed).
 *   probe_load(PAYLOAD)     calls kestralon_load(PAYLOAD) with the executor
 *                           switched off: zend_execute is replaced for the call
 *                           by a function that only counts, so the payload is
 *                           decoded, checked, unpacked, rebuilt and declared,
 *                           and not run. Then removes what it declared. Returns
 *                           the seconds of the kestralon_load call.
 *   probe_ops()             how many op arrays the switched-off executor was
 *                           given so far (one per load that reached it).
 *   probe_now()             seconds of the monotonic clock.
 *   probe_peak()            the request's peak of engine-allocated bytes so
 *                           far (PHP built with the memory limit), else -1.
 *
 * The first kestralon_load of a request checks the stub of the calling file;
 * the driver includes one encoded script before it times anything, so the
 * timed loads do what every later load of a request does.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif
#include <time.h>

#include "php.h"
#include "zend_compile.h"
#include "zend_execute.h"

static long executor_calls;

static double now_seconds(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void counting_executor(zend_op_array *op_array TSRMLS_DC)
{
	(void)op_array;
	executor_calls++;
}

/* Removes the entries added to a table after it held `keep` of them, last
 * first, through the table's destructor. */
static void remove_newer(HashTable *table, uint keep)
{
	while (table->nNumOfElements > keep && table->pListTail) {
		Bucket *last = table->pListTail;
		if (last->nKeyLength) {
			zend_hash_del(table, last->arKey, last->nKeyLength);
		} else {
			zend_hash_index_del(table, last->h);
		}
	}
}

PHP_FUNCTION(probe_compile)
{
	char *path;
	int path_length;
	zend_file_handle file;
	zend_op_array *op_array;
	uint functions, classes;
	double start, took;

	if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "s", &path, &path_length) == FAILURE) {
		return;
	}
	memset(&file, 0, sizeof(file));
	file.type = ZEND_HANDLE_FILENAME;
	file.filename = path;
	functions = zend_hash_num_elements(EG(function_table));
	classes = zend_hash_num_elements(EG(class_table));

	start = now_seconds();
	op_array = zend_compile_file(&file, ZEND_INCLUDE TSRMLS_CC);
	took = now_seconds() - start;

	zend_destroy_file_handle(&file TSRMLS_CC);
	if (!op_array) {
		RETURN_FALSE;
	}
	destroy_op_array(op_array);
	efree(op_array);
	remove_newer(EG(class_table), classes);
	remove_newer(EG(function_table), functions);
	RETURN_DOUBLE(took);
}

PHP_FUNCTION(probe_load)
{
	zval *payload, name, result, *arguments[1];
	uint functions, classes;
	void (*executor)(zend_op_array * TSRMLS_DC);
	double start, took;
	int status;

	if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "z", &payload) == FAILURE) {
		return;
	}
	ZVAL_STRING(&name, "kestralon_load", 0);
	INIT_ZVAL(result);
	arguments[0] = payload;
	functions = zend_hash_num_elements(EG(function_table));
	classes = zend_hash_num_elements(EG(class_table));

	executor = zend_execute;
	zend_execute = counting_executor;
	start = now_seconds();
	status = call_user_function(EG(function_table), NULL, &name, &result, 1, arguments TSRMLS_CC);
	took = now_seconds() - start;
	zend_execute = executor;

	zval_dtor(&result);
	remove_newer(EG(class_table), classes);
	remove_newer(EG(function_table), functions);
	if (status == FAILURE) {
		RETURN_FALSE;
	}
	RETURN_DOUBLE(took);
}

PHP_FUNCTION(probe_now)
{
	RETURN_DOUBLE(now_seconds());
}

PHP_FUNCTION(probe_peak)
{
#if MEMORY_LIMIT
	RETURN_LONG((long)AG(allocated_memory_peak));
#else
	RETURN_LONG(-1);
#endif
}

PHP_FUNCTION(probe_ops)
{
	RETURN_LONG(executor_calls);
}

static function_entry probe_functions[] = {
	PHP_FE(probe_compile, NULL)
	PHP_FE(probe_load, NULL)
	PHP_FE(probe_ops, NULL)
	PHP_FE(probe_now, NULL)
	PHP_FE(probe_peak, NULL)
	{NULL, NULL, NULL}
};

zend_module_entry timing_probe_module_entry = {
	STANDARD_MODULE_HEADER,
	"timing_probe",
	probe_functions,
	NULL, NULL, NULL, NULL, NULL,
	"1.0",
	STANDARD_MODULE_PROPERTIES
};

ZEND_GET_MODULE(timing_probe)
