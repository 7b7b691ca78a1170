/*
 * debughost: runs a child process under the Win32 debugging API and records
 * every OutputDebugString of it, byte for byte, into a file.
 *
 *   debughost.exe --traces <file> [--status <file>] [--timeout-ms N]
 *                 -- <child.exe> [args...]
 *
 * Traces file: one line per trace, terminated by "\n". Printable ASCII
 * (0x20..0x7e) other than the backslash is written as is; "\\" is a
 * backslash, "\n" and "\r" are LF and CR, and every other byte is "\xNN"
 * with two lower-case hex digits. An empty trace is an empty line. Each line
 * is written with a single unbuffered WriteFile, so the file is complete up
 * to the last trace even if this process dies.
 *
 * Status file (optional): the child's full 32-bit exit code in decimal, or
 * "timeout". A Unix parent of Wine sees only the low 8 bits of exit codes.
 *
 * Exit code: the child's, 124 when the time-out killed the child, 125 when
 * the child could not be run at all.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXIT_TIMEOUT 124
#define EXIT_FAILURE_HOST 125

static HANDLE g_traces = INVALID_HANDLE_VALUE;

static void die(const char* what)
{
    fprintf(stderr, "debughost: %s (error %lu)\n", what, (unsigned long)GetLastError());
    exit(EXIT_FAILURE_HOST);
}

static void usage(void)
{
    fputs(
        "usage: debughost.exe --traces <file> [--status <file>] [--timeout-ms N]"
        " -- <child.exe> [args...]\n",
        stderr);
    exit(EXIT_FAILURE_HOST);
}

/* Growable byte buffer; the host is short-lived, so allocation failure is fatal. */
typedef struct {
    char* p;
    size_t len, cap;
} buf_t;

static void buf_put(buf_t* b, const char* s, size_t n)
{
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->len + n + 1) cap *= 2;
        b->p = realloc(b->p, cap);
        if (!b->p) die("out of memory");
        b->cap = cap;
    }
    memcpy(b->p + b->len, s, n);
    b->len += n;
    b->p[b->len] = '\0';
}

static void buf_putc(buf_t* b, char c) { buf_put(b, &c, 1); }

/* Quotes one argument so that the child's CRT parses it back unchanged. */
static void append_quoted_arg(buf_t* cmd, const char* arg)
{
    const char* s;
    size_t backslashes = 0;

    if (*arg && !strpbrk(arg, " \t\n\v\"")) {
        buf_put(cmd, arg, strlen(arg));
        return;
    }
    buf_putc(cmd, '"');
    for (s = arg;; s++) {
        if (*s == '\\') {
            backslashes++;
            continue;
        }
        if (*s == '\0') {
            /* Backslashes before the closing quote must be doubled. */
            while (backslashes--) buf_put(cmd, "\\\\", 2);
            break;
        }
        if (*s == '"') {
            while (backslashes--) buf_put(cmd, "\\\\", 2);
            buf_put(cmd, "\\\"", 2);
        } else {
            while (backslashes--) buf_putc(cmd, '\\');
            buf_putc(cmd, *s);
        }
        backslashes = 0;
    }
    buf_putc(cmd, '"');
}

static void write_all(HANDLE h, const char* p, size_t n)
{
    DWORD done;
    while (n) {
        if (!WriteFile(h, p, (DWORD)n, &done, NULL) || done == 0) die("cannot write the traces file");
        p += done;
        n -= done;
    }
}

static void record_trace(const unsigned char* p, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    buf_t line = {0};
    size_t i;

    buf_put(&line, "", 0);
    for (i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c == '\\')
            buf_put(&line, "\\\\", 2);
        else if (c == '\n')
            buf_put(&line, "\\n", 2);
        else if (c == '\r')
            buf_put(&line, "\\r", 2);
        else if (c >= 0x20 && c <= 0x7e)
            buf_putc(&line, (char)c);
        else {
            char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            buf_put(&line, esc, 4);
        }
    }
    buf_putc(&line, '\n');
    write_all(g_traces, line.p, line.len);
    free(line.p);
}

static void on_debug_string(HANDLE process, const OUTPUT_DEBUG_STRING_INFO* info)
{
    size_t unit = info->fUnicode ? 2 : 1;
    size_t size = (size_t)info->nDebugStringLength * unit;
    unsigned char* raw;
    SIZE_T got = 0;

    if (size == 0) {
        record_trace(NULL, 0);
        return;
    }
    raw = malloc(size);
    if (!raw) die("out of memory");
    /* A partial read still yields the bytes that were readable. */
    if (!ReadProcessMemory(process, info->lpDebugStringData, raw, size, &got))
        fprintf(stderr, "debughost: reading a trace failed (error %lu)\n", (unsigned long)GetLastError());
    got -= got % unit;

    if (!info->fUnicode) {
        if (got && raw[got - 1] == '\0') got--;
        record_trace(raw, got);
    } else {
        /* Wide traces are recorded as UTF-8. */
        int wchars = (int)(got / 2);
        const WCHAR* w = (const WCHAR*)raw;
        int n;
        char* utf8;
        if (wchars && w[wchars - 1] == 0) wchars--;
        n = wchars ? WideCharToMultiByte(CP_UTF8, 0, w, wchars, NULL, 0, NULL, NULL) : 0;
        utf8 = malloc(n ? n : 1);
        if (!utf8) die("out of memory");
        if (n) WideCharToMultiByte(CP_UTF8, 0, w, wchars, utf8, n, NULL, NULL);
        record_trace((unsigned char*)utf8, (size_t)n);
        free(utf8);
    }
    free(raw);
}

static void write_status(const char* path, const char* text)
{
    HANDLE h;
    if (!path) return;
    h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) die("cannot create the status file");
    write_all(h, text, strlen(text));
    CloseHandle(h);
}

int main(int argc, char** argv)
{
    const char *traces_path = NULL, *status_path = NULL;
    DWORD timeout_ms = INFINITE, deadline = 0;
    int child_arg = -1, i;
    buf_t cmd = {0};
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    BOOL seen_loader_breakpoint = FALSE, timed_out = FALSE;
    DWORD exit_code = 0;

    for (i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--")) {
            child_arg = i + 1;
            break;
        } else if (!strcmp(argv[i], "--traces") && i + 1 < argc) {
            traces_path = argv[++i];
        } else if (!strcmp(argv[i], "--status") && i + 1 < argc) {
            status_path = argv[++i];
        } else if (!strcmp(argv[i], "--timeout-ms") && i + 1 < argc) {
            char* end;
            unsigned long v = strtoul(argv[++i], &end, 10);
            if (*end || end == argv[i] || v >= INFINITE) usage();
            timeout_ms = (DWORD)v;
        } else {
            usage();
        }
    }
    if (!traces_path || child_arg < 0 || child_arg >= argc) usage();

    for (i = child_arg; i < argc; i++) {
        if (i > child_arg) buf_putc(&cmd, ' ');
        append_quoted_arg(&cmd, argv[i]);
    }

    g_traces =
        CreateFileA(traces_path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (g_traces == INVALID_HANDLE_VALUE) die("cannot create the traces file");

    /* stdout and stderr are flushed before the child starts writing to the
     * same handles, and the child gets exactly ours. */
    fflush(stdout);
    fflush(stderr);
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (!CreateProcessA(NULL, cmd.p, NULL, NULL, TRUE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "debughost: cannot start: %s\n", cmd.p);
        die("CreateProcess failed");
    }
    if (timeout_ms != INFINITE) deadline = GetTickCount() + timeout_ms;

    for (;;) {
        DEBUG_EVENT ev;
        DWORD wait = INFINITE, status = DBG_CONTINUE;

        if (timeout_ms != INFINITE && !timed_out) {
            LONG left = (LONG)(deadline - GetTickCount());
            wait = left > 0 ? (DWORD)left : 0;
        }
        if (!WaitForDebugEvent(&ev, wait)) {
            if (wait == INFINITE) die("WaitForDebugEvent failed");
            if (!timed_out) {
                fprintf(stderr, "debughost: time-out after %lu ms, killing the child\n", (unsigned long)timeout_ms);
                timed_out = TRUE;
                TerminateProcess(pi.hProcess, EXIT_TIMEOUT);
            }
            continue;
        }

        switch (ev.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                if (ev.u.CreateProcessInfo.hFile) CloseHandle(ev.u.CreateProcessInfo.hFile);
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (ev.u.LoadDll.hFile) CloseHandle(ev.u.LoadDll.hFile);
                break;
            case OUTPUT_DEBUG_STRING_EVENT:
                on_debug_string(pi.hProcess, &ev.u.DebugString);
                break;
            case EXCEPTION_DEBUG_EVENT: {
                const EXCEPTION_RECORD* rec = &ev.u.Exception.ExceptionRecord;
                if (rec->ExceptionCode == EXCEPTION_BREAKPOINT && !seen_loader_breakpoint) {
                    seen_loader_breakpoint = TRUE;
                } else {
                    /* Let the child's own handlers see it, as without a debugger. */
                    status = DBG_EXCEPTION_NOT_HANDLED;
                    if (!ev.u.Exception.dwFirstChance)
                        fprintf(stderr, "debughost: unhandled exception 0x%08lx at %p\n",
                                (unsigned long)rec->ExceptionCode, rec->ExceptionAddress);
                }
                break;
            }
            case EXIT_PROCESS_DEBUG_EVENT:
                exit_code = ev.u.ExitProcess.dwExitCode;
                ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, DBG_CONTINUE);
                CloseHandle(g_traces);
                if (timed_out) {
                    write_status(status_path, "timeout");
                    return EXIT_TIMEOUT;
                }
                {
                    char text[16];
                    snprintf(text, sizeof text, "%lu", (unsigned long)exit_code);
                    write_status(status_path, text);
                }
                return (int)exit_code;
            default:
                break;
        }
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
    }
}
