/*
 * A threaded request driver for the real thread-safe PHP 4.3 (the embed
 * build's libphp4.so), working as a threaded web server's SAPI does:
 *
 *   - the resource manager and the SAPI/engine start once, on the main thread
 *     (the engine loads the module from the ini file given with -c);
 *   - each worker thread takes its own resources (ts_resource(0)) and runs its
 *     own requests one after the other: php_request_startup,
 *     php_execute_script on a file handle, php_request_shutdown;
 *   - every request's output is captured through the SAPI's ub_write into a
 *     buffer of the worker's own.
 *
 * Usage:
 *   threaded_driver [-c INI] [-t THREADS] [-r REQUESTS] [-o OUTDIR] LABEL=SCRIPT[?QUERY]...
 *
 * Each worker runs REQUESTS requests of every script, N x REQUESTS in all:
 * its request i runs script (k + i) mod N on worker k, so that at any moment
 * the threads run different scripts. The first output of each script
 * is its reference; every later output of that script must be the same byte
 * for byte. The references go to OUTDIR/LABEL.out (when -o is given), and a
 * summary line with the run's time goes to stdout. The engine's settings come
 * from the ini file alone (none without -c): a setting changed at run time
 * would reach only the main thread's copy of the ini entries, since every
 * thread's executor takes its own copy when its resources are made.
 *
 * Exit status: 0 when every output of each script matched its reference;
 * 2 when any differed (the first difference is described on stderr);
 * 1 for a usage error or an engine that did not start.
 *
 * The same source builds for Linux (POSIX threads, on libphp4.so) and for
 * Windows (the runtime's _beginthreadex, as a threaded Windows web server's
 * SAPI sees its threads, on php4ts.dll: scripts/build-php4 VERSION-win32).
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
#include <time.h>

#ifdef PHP_WIN32
#include <windows.h>
#include <process.h>
typedef HANDLE driver_thread;
typedef CRITICAL_SECTION driver_lock;
#define driver_lock_take EnterCriticalSection
#define driver_lock_give LeaveCriticalSection
#else
#include <pthread.h>
typedef pthread_t driver_thread;
typedef pthread_mutex_t driver_lock;
#define driver_lock_take pthread_mutex_lock
#define driver_lock_give pthread_mutex_unlock
#endif

#define MAX_SCRIPTS 64

typedef struct {
	char *label;
	char *path;
	char *query; /* NULL when the request has no query string */
} PageRequest;

typedef struct {
	char *data;
	size_t length;
	size_t capacity;
} OutputBuffer;

typedef struct {
	int index;
	driver_thread thread;
	OutputBuffer output;
	long requests_done;
} Worker;

static PageRequest pages[MAX_SCRIPTS];
static int page_count;
static int requests_per_thread = 200;

/* The reference output of each script, set by the first request that ran it. */
static driver_lock reference_lock;
static char *reference_data[MAX_SCRIPTS];
static size_t reference_length[MAX_SCRIPTS];
static int reference_set[MAX_SCRIPTS];
static long mismatches;

/* The buffer of the request running on this thread; none on the main thread,
 * whose start-up messages go to stderr. */
static __thread OutputBuffer *current_output;

static void buffer_append(OutputBuffer *buffer, const char *text, size_t length)
{
	if (buffer->capacity - buffer->length < length) {
		size_t capacity = buffer->capacity ? buffer->capacity : 4096;
		while (capacity - buffer->length < length) {
			capacity *= 2;
		}
		buffer->data = realloc(buffer->data, capacity);
		if (!buffer->data) {
			fprintf(stderr, "threaded_driver: out of memory\n");
			abort();
		}
		buffer->capacity = capacity;
	}
	memcpy(buffer->data + buffer->length, text, length);
	buffer->length += length;
}

static int driver_ub_write(const char *str, unsigned int str_length TSRMLS_DC)
{
	if (current_output) {
		buffer_append(current_output, str, str_length);
	} else {
		fwrite(str, 1, str_length, stderr);
	}
	return str_length;
}

static void driver_flush(void *server_context)
{
}

static void driver_send_header(sapi_header_struct *sapi_header, void *server_context TSRMLS_DC)
{
}

static char *driver_read_cookies(TSRMLS_D)
{
	return NULL;
}

static void driver_register_variables(zval *track_vars_array TSRMLS_DC)
{
	php_register_variable("PHP_SELF", SG(request_info).path_translated, track_vars_array TSRMLS_CC);
	php_register_variable("SCRIPT_FILENAME", SG(request_info).path_translated, track_vars_array TSRMLS_CC);
	php_register_variable("REQUEST_METHOD", (char *) SG(request_info).request_method, track_vars_array TSRMLS_CC);
	if (SG(request_info).query_string) {
		php_register_variable("QUERY_STRING", SG(request_info).query_string, track_vars_array TSRMLS_CC);
	}
}

static void driver_log_message(char *message)
{
	fprintf(stderr, "%s\n", message);
}

static int driver_startup(sapi_module_struct *module)
{
	return php_module_startup(module, NULL, 0);
}

static sapi_module_struct driver_sapi = {
	"kestralon-threads",           /* name */
	"Kestralon threaded request driver", /* pretty name */
	driver_startup,                /* startup */
	php_module_shutdown_wrapper,   /* shutdown */
	NULL,                          /* activate */
	NULL,                          /* deactivate */
	driver_ub_write,               /* unbuffered write */
	driver_flush,                  /* flush */
	NULL,                          /* get uid */
	NULL,                          /* getenv */
	php_error,                     /* error handler */
	NULL,                          /* header handler */
	NULL,                          /* send headers handler */
	driver_send_header,            /* send header handler */
	NULL,                          /* read POST data */
	driver_read_cookies,           /* read cookies */
	driver_register_variables,     /* register server variables */
	driver_log_message,            /* log message */
	STANDARD_SAPI_MODULE_PROPERTIES
};

static void describe_difference(int script, const char *got, size_t got_length, int worker, long request)
{
	size_t at = 0;
	while (at < got_length && at < reference_length[script] && got[at] == reference_data[script][at]) {
		at++;
	}
	fprintf(stderr,
	        "threaded_driver: %s: thread %d, request %ld: output differs from the first at byte %lu "
	        "(%lu bytes, the first had %lu)\n--- first:\n%.*s\n--- this:\n%.*s\n---\n",
	        pages[script].label, worker, request, (unsigned long) at, (unsigned long) got_length,
	        (unsigned long) reference_length[script],
	        (int) reference_length[script], reference_data[script], (int) got_length, got);
}

/* Compares one request's output with its script's reference, or makes it the
 * reference when it is the first. */
static void record_output(int script, const OutputBuffer *output, int worker, long request)
{
	driver_lock_take(&reference_lock);
	if (!reference_set[script]) {
		reference_data[script] = malloc(output->length + 1);
		memcpy(reference_data[script], output->data ? output->data : "", output->length);
		reference_length[script] = output->length;
		reference_set[script] = 1;
	} else if (output->length != reference_length[script] ||
	           memcmp(output->data, reference_data[script], output->length) != 0) {
		if (mismatches == 0) {
			describe_difference(script, output->data ? output->data : "", output->length, worker, request);
		}
		mismatches++;
	}
	driver_lock_give(&reference_lock);
}

/* One request as a web server's thread runs it. */
static void run_request(const PageRequest *page, OutputBuffer *output TSRMLS_DC)
{
	zend_file_handle file_handle;
	char *path_translated = strdup(page->path);
	char *query_string = page->query ? strdup(page->query) : NULL;

	output->length = 0;
	current_output = output;

	SG(server_context) = output;
	SG(request_info).request_method = "GET";
	SG(request_info).query_string = query_string;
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
		static const char message[] = "threaded_driver: php_request_startup failed\n";
		buffer_append(output, message, sizeof message - 1);
	} else {
		SG(headers_sent) = 1;
		SG(request_info).no_headers = 1;

		memset(&file_handle, 0, sizeof file_handle);
		file_handle.type = ZEND_HANDLE_FILENAME;
		file_handle.filename = page->path;
		file_handle.opened_path = NULL;
		file_handle.free_filename = 0;
		php_execute_script(&file_handle TSRMLS_CC);

		php_request_shutdown(NULL);
	}

	SG(request_info).query_string = NULL;
	SG(request_info).path_translated = NULL;
	SG(request_info).request_uri = NULL;
	current_output = NULL;
	free(query_string);
	free(path_translated);
}

static void worker_run(Worker *worker)
{
	long request;
	void ***tsrm_ls = (void ***) ts_resource(0);

	for (request = 0; request < (long) requests_per_thread * page_count; request++) {
		int script = (int) ((worker->index + request) % page_count);
		run_request(&pages[script], &worker->output TSRMLS_CC);
		record_output(script, &worker->output, worker->index, request);
		worker->requests_done++;
	}
	ts_free_thread();
}

#ifdef PHP_WIN32
static unsigned __stdcall worker_main(void *argument)
{
	worker_run(argument);
	return 0;
}

static int thread_start(Worker *worker)
{
	worker->thread = (HANDLE) _beginthreadex(NULL, 0, worker_main, worker, 0, NULL);
	return worker->thread != 0;
}

static void thread_join(Worker *worker)
{
	WaitForSingleObject(worker->thread, INFINITE);
	CloseHandle(worker->thread);
}

static double now_seconds(void)
{
	LARGE_INTEGER count, frequency;
	QueryPerformanceCounter(&count);
	QueryPerformanceFrequency(&frequency);
	return (double) count.QuadPart / (double) frequency.QuadPart;
}
#else
static void *worker_main(void *argument)
{
	worker_run(argument);
	return NULL;
}

static int thread_start(Worker *worker)
{
	return pthread_create(&worker->thread, NULL, worker_main, worker) == 0;
}

static void thread_join(Worker *worker)
{
	pthread_join(worker->thread, NULL);
}

static double now_seconds(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double) now.tv_sec + (double) now.tv_nsec / 1e9;
}
#endif

static int write_references(const char *directory)
{
	int i;
	for (i = 0; i < page_count; i++) {
		char path[4096];
		FILE *file;
		if (!reference_set[i]) {
			continue;
		}
		snprintf(path, sizeof path, "%s/%s.out", directory, pages[i].label);
		file = fopen(path, "wb");
		if (!file || fwrite(reference_data[i], 1, reference_length[i], file) != reference_length[i] ||
		    fclose(file) != 0) {
			fprintf(stderr, "threaded_driver: cannot write %s\n", path);
			return 0;
		}
	}
	return 1;
}

static void usage(void)
{
	fprintf(stderr, "usage: threaded_driver [-c INI] [-t THREADS] [-r REQUESTS] [-o OUTDIR] "
	                "LABEL=SCRIPT[?QUERY]...\n");
}

int main(int argc, char **argv)
{
	const char *ini_path = NULL;
	const char *output_directory = NULL;
	int thread_count = 8;
	Worker *workers;
	double started, seconds;
	long total = 0;
	int i;
	void ***tsrm_ls;

	for (i = 1; i < argc && argv[i][0] == '-'; i++) {
		if (!strcmp(argv[i], "-c") && i + 1 < argc) {
			ini_path = argv[++i];
		} else if (!strcmp(argv[i], "-t") && i + 1 < argc) {
			thread_count = atoi(argv[++i]);
		} else if (!strcmp(argv[i], "-r") && i + 1 < argc) {
			requests_per_thread = atoi(argv[++i]);
		} else if (!strcmp(argv[i], "-o") && i + 1 < argc) {
			output_directory = argv[++i];
		} else {
			usage();
			return 1;
		}
	}
	for (; i < argc; i++) {
		char *equals = strchr(argv[i], '=');
		char *question;
		if (!equals || equals == argv[i] || page_count == MAX_SCRIPTS) {
			usage();
			return 1;
		}
		*equals = '\0';
		pages[page_count].label = argv[i];
		pages[page_count].path = equals + 1;
		question = strchr(equals + 1, '?');
		if (question) {
			*question = '\0';
			pages[page_count].query = question + 1;
		}
		page_count++;
	}
	if (page_count == 0 || thread_count < 1 || requests_per_thread < 1) {
		usage();
		return 1;
	}

	tsrm_startup(thread_count + 1, 1, 0, NULL);
	tsrm_ls = (void ***) ts_resource(0);

	/* The engine copies the SAPI record when it starts: settle it first. */
	if (ini_path) {
		driver_sapi.php_ini_path_override = strdup(ini_path);
	} else {
		driver_sapi.php_ini_ignore = 1;
	}
	sapi_startup(&driver_sapi);
	if (driver_sapi.startup(&driver_sapi) == FAILURE) {
		fprintf(stderr, "threaded_driver: the engine did not start\n");
		return 1;
	}
#ifdef PHP_WIN32
	InitializeCriticalSection(&reference_lock);
#else
	pthread_mutex_init(&reference_lock, NULL);
#endif
	workers = calloc((size_t) thread_count, sizeof *workers);
	started = now_seconds();
	for (i = 0; i < thread_count; i++) {
		workers[i].index = i;
		if (!thread_start(&workers[i])) {
			fprintf(stderr, "threaded_driver: cannot start thread %d\n", i);
			return 1;
		}
	}
	for (i = 0; i < thread_count; i++) {
		thread_join(&workers[i]);
		total += workers[i].requests_done;
		free(workers[i].output.data);
	}
	seconds = now_seconds() - started;

	php_module_shutdown(TSRMLS_C);
	sapi_shutdown();
	tsrm_shutdown();

	printf("%d threads x %d requests of each of %d scripts: %ld requests in %.3f s (%.0f requests/s), "
	       "%ld outputs differed\n",
	       thread_count, requests_per_thread, page_count, total,
	       seconds, seconds > 0 ? (double) total / seconds : 0.0, mismatches);

	if (output_directory && !write_references(output_directory)) {
		return 1;
	}
	for (i = 0; i < page_count; i++) {
		free(reference_data[i]);
	}
	free(workers);
	return mismatches ? 2 : 0;
}
