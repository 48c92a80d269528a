/*
 * The SAPI of the real-engine fuzz target (see engine_sapi.h). The engine is
 * thread-safe, as the target host is; the fuzz target uses it from one
 * thread. Timeouts come from the op budget that this build's executor counts
 * down between ops (zend_op_budget, scripts/php4/4.3.11-embed-asan-between-ops.patch):
 * the op that spends the last of it sets EG(timed_out), and the executor
 * ends the request before the next op, as the Windows engine does with its
 * timer. max_execution_time stays 0, so no timer signal of Linux's is armed.
 *
 * This is test code compiled against the real engine's headers.
 */
#include "php.h"
#include "php_main.h"
#include "php_variables.h"
#include "SAPI.h"
#include "TSRM.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine_sapi.h"

extern ZEND_API long zend_op_budget;

static char *output_data;
static size_t output_length, output_capacity;
static int in_request;
static unsigned long budget_timeouts;
static void ***engine_tsrm_ls;

/* A request's output is kept up to 1 MiB: plain code can print without end,
 * and only the control's short output is compared. */
#define OUTPUT_KEPT (1u << 20)

static void output_append(const char *text, size_t length)
{
	if (length > OUTPUT_KEPT - output_length) {
		length = OUTPUT_KEPT - output_length;
	}
	if (length == 0) {
		return;
	}
	if (output_capacity - output_length < length) {
		size_t capacity = output_capacity ? output_capacity : 4096;
		while (capacity - output_length < length) {
			capacity *= 2;
		}
		output_data = realloc(output_data, capacity);
		if (!output_data) {
			fprintf(stderr, "engine_sapi: out of memory\n");
			abort();
		}
		output_capacity = capacity;
	}
	memcpy(output_data + output_length, text, length);
	output_length += length;
}

static int engine_ub_write(const char *str, unsigned int str_length TSRMLS_DC)
{
	if (in_request) {
		output_append(str, str_length);
	} else {
		fwrite(str, 1, str_length, stderr);
	}
	return str_length;
}

static void engine_flush(void *server_context)
{
}

static void engine_send_header(sapi_header_struct *sapi_header, void *server_context TSRMLS_DC)
{
}

static char *engine_read_cookies(TSRMLS_D)
{
	return NULL;
}

static void engine_register_variables(zval *track_vars_array TSRMLS_DC)
{
	php_register_variable("SCRIPT_FILENAME", SG(request_info).path_translated, track_vars_array TSRMLS_CC);
	php_register_variable("REQUEST_METHOD", (char *) SG(request_info).request_method, track_vars_array TSRMLS_CC);
}

static void engine_log_message(char *message)
{
	fprintf(stderr, "%s\n", message);
}

static int engine_startup(sapi_module_struct *module)
{
	return php_module_startup(module, NULL, 0);
}

static sapi_module_struct engine_sapi = {
	"kestralon-fuzz",              /* name */
	"Kestralon real-engine fuzz target", /* pretty name */
	engine_startup,                /* startup */
	php_module_shutdown_wrapper,   /* shutdown */
	NULL,                          /* activate */
	NULL,                          /* deactivate */
	engine_ub_write,               /* unbuffered write */
	engine_flush,                  /* flush */
	NULL,                          /* get uid */
	NULL,                          /* getenv */
	php_error,                     /* error handler */
	NULL,                          /* header handler */
	NULL,                          /* send headers handler */
	engine_send_header,            /* send header handler */
	NULL,                          /* read POST data */
	engine_read_cookies,           /* read cookies */
	engine_register_variables,     /* register server variables */
	engine_log_message,            /* log message */
	STANDARD_SAPI_MODULE_PROPERTIES
};

int engine_start(const char *ini_path)
{
	tsrm_startup(1, 1, 0, NULL);
	engine_tsrm_ls = (void ***) ts_resource(0);
	engine_sapi.php_ini_path_override = strdup(ini_path);
	sapi_startup(&engine_sapi);
	return engine_sapi.startup(&engine_sapi) == FAILURE ? 1 : 0;
}

void engine_run(const char *path, long op_budget)
{
	void ***tsrm_ls = engine_tsrm_ls;
	zend_file_handle file_handle;
	char *path_translated = strdup(path);

	output_length = 0;
	in_request = 1;
	SG(server_context) = &output_data;
	SG(request_info).request_method = "GET";
	SG(request_info).query_string = NULL;
	SG(request_info).path_translated = path_translated;
	SG(request_info).request_uri = path_translated;
	SG(request_info).content_type = NULL;
	SG(request_info).content_length = 0;
	SG(request_info).cookie_data = NULL;
	SG(request_info).auth_user = NULL;
	SG(request_info).auth_password = NULL;
	SG(request_info).argc = 0;
	SG(request_info).argv = NULL;

	if (php_request_startup(TSRMLS_C) == FAILURE) {
		fprintf(stderr, "engine_sapi: php_request_startup failed\n");
		abort();
	}
	SG(headers_sent) = 1;
	SG(request_info).no_headers = 1;
	memset(&file_handle, 0, sizeof file_handle);
	file_handle.type = ZEND_HANDLE_FILENAME;
	file_handle.filename = path_translated;
	zend_op_budget = op_budget;
	php_execute_script(&file_handle TSRMLS_CC);
	if (op_budget && zend_op_budget == 0) {
		budget_timeouts++;
	}
	zend_op_budget = 0;
	php_request_shutdown(NULL);

	SG(request_info).path_translated = NULL;
	SG(request_info).request_uri = NULL;
	in_request = 0;
	free(path_translated);
}

const char *engine_output(size_t *length)
{
	*length = output_length;
	return output_data ? output_data : "";
}

void engine_table_sizes(unsigned *functions, unsigned *classes)
{
	void ***tsrm_ls = engine_tsrm_ls;
	*functions = zend_hash_num_elements(EG(function_table));
	*classes = zend_hash_num_elements(EG(class_table));
}

unsigned long engine_budget_timeouts(void)
{
	return budget_timeouts;
}
