/*
 * Starts the Windows php-cgi.exe as a FastCGI application the way a Windows
 * web server's FastCGI module does: PHP 4.3's Windows CGI has no -b option
 * (sapi/cgi/cgi_main.c keeps it for other systems); its FastCGI library
 * (sapi/cgi/libfcgi/os_win32.c, OS_LibInit) serves FastCGI when the process
 * starts with a listening socket as its standard input and no standard output
 * or error handle.
 *
 *   fastcgi_spawner PORT LOG PROGRAM [ARGUMENTS...]
 *   fastcgi_spawner --report FILE
 *
 * Listens on 127.0.0.1:PORT, starts PROGRAM with that socket as its standard
 * input, writes "listening" and the child's process id to LOG once the child
 * runs, and waits for it to end: its status is the child's.
 *
 * With --report, the program is such a child itself: it writes to FILE what
 * the FastCGI library tests (os_win32.c, OS_LibInit): "stdout invalid" when
 * its standard output handle is INVALID_HANDLE_VALUE, else "stdout HANDLE",
 * the same for stderr, and whether a connection is accepted on its standard
 * input ("accepted" or "accept failed ERROR"). Test code.
 */
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void append_quoted(char *line, size_t size, const char *word)
{
	size_t length = strlen(line);
	snprintf(line + length, size - length, "%s\"%s\"", length ? " " : "", word);
}

static void describe_handle(FILE *file, const char *name, HANDLE handle)
{
	if (handle == INVALID_HANDLE_VALUE) {
		fprintf(file, "%s invalid\n", name);
	} else {
		fprintf(file, "%s %p\n", name, handle);
	}
}

static int report(const char *path)
{
	WSADATA wsa;
	SOCKET connection;
	FILE *file = fopen(path, "w");
	if (!file) {
		return 2;
	}
	describe_handle(file, "stdout", GetStdHandle(STD_OUTPUT_HANDLE));
	describe_handle(file, "stderr", GetStdHandle(STD_ERROR_HANDLE));
	fflush(file);
	WSAStartup(MAKEWORD(2, 0), &wsa);
	connection = accept((SOCKET) GetStdHandle(STD_INPUT_HANDLE), NULL, NULL);
	if (connection == INVALID_SOCKET) {
		fprintf(file, "accept failed %d\n", WSAGetLastError());
	} else {
		fprintf(file, "accepted\n");
		closesocket(connection);
	}
	fclose(file);
	return 0;
}

int main(int argc, char **argv)
{
	WSADATA wsa;
	SOCKET listener;
	struct sockaddr_in address;
	STARTUPINFOA startup;
	PROCESS_INFORMATION process;
	static char line[32768];
	DWORD status = 1;
	FILE *log;
	int i;

	if (argc == 3 && strcmp(argv[1], "--report") == 0) {
		return report(argv[2]);
	}
	if (argc < 4) {
		fprintf(stderr, "usage: fastcgi_spawner PORT LOG PROGRAM [ARGUMENTS...]\n");
		return 2;
	}
	if (WSAStartup(MAKEWORD(2, 0), &wsa) != 0) {
		fprintf(stderr, "fastcgi_spawner: WSAStartup failed\n");
		return 2;
	}
	/* A socket made by socket() is inheritable, as the child needs. */
	listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	memset(&address, 0, sizeof address);
	address.sin_family = AF_INET;
	address.sin_port = htons((unsigned short) atoi(argv[1]));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (listener == INVALID_SOCKET || bind(listener, (struct sockaddr *) &address, sizeof address) != 0 ||
	    listen(listener, 128) != 0) {
		fprintf(stderr, "fastcgi_spawner: cannot listen on 127.0.0.1:%s (%d)\n", argv[1], WSAGetLastError());
		return 2;
	}
	SetHandleInformation((HANDLE) listener, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

	line[0] = '\0';
	for (i = 3; i < argc; i++) {
		append_quoted(line, sizeof line, argv[i]);
	}
	memset(&startup, 0, sizeof startup);
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = (HANDLE) listener;
	startup.hStdOutput = INVALID_HANDLE_VALUE;
	startup.hStdError = INVALID_HANDLE_VALUE;
	if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
		fprintf(stderr, "fastcgi_spawner: cannot start %s (%lu)\n", argv[3], (unsigned long) GetLastError());
		return 2;
	}
	log = fopen(argv[2], "w");
	if (log) {
		fprintf(log, "listening %lu\n", (unsigned long) process.dwProcessId);
		fclose(log);
	}
	WaitForSingleObject(process.hProcess, INFINITE);
	GetExitCodeProcess(process.hProcess, &status);
	CloseHandle(process.hThread);
	CloseHandle(process.hProcess);
	closesocket(listener);
	return (int) status;
}
