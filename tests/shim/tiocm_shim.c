/*
 * Pseudo-terminals refuse the modem-line requests (TIOCMGET, TIOCMSET) that a
 * real serial port answers, so the port set-up would fail on the pty that the
 * tests put in place of the serial device. This shim answers just those two
 * requests for terminals that refuse them, remembering the lines per
 * descriptor until it is closed (descriptor numbers are reused, and a port
 * opened later must not inherit a closed one's lines); every other request
 * goes to the C library untouched.
 *
 * Linked into the unit-test executable, or preloaded (LD_PRELOAD) into the
 * real service binary by the whole-process tests. Never part of the product.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "rigs/tiocm_shim.h"

#define SHIM_MAX_FDS 1024

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_lines[SHIM_MAX_FDS];
static unsigned char g_known[SHIM_MAX_FDS];

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);

/* Looked up once; threads that race on the first call store the same value. */
static void* next_symbol(void** slot, const char* name)
{
    void* fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (fn == 0) {
        fn = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

static ioctl_fn real_ioctl(void)
{
    static void* fn;
    return (ioctl_fn)next_symbol(&fn, "ioctl");
}

static close_fn real_close(void)
{
    static void* fn;
    return (close_fn)next_symbol(&fn, "close");
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);

    const int rc = real_ioctl()(fd, request, arg);
    if (rc == 0 || errno != ENOTTY || (request != TIOCMGET && request != TIOCMSET) || fd < 0 ||
        fd >= SHIM_MAX_FDS || arg == 0 || !isatty(fd)) {
        return rc;
    }
    pthread_mutex_lock(&g_lock);
    if (request == TIOCMGET) {
        *(int*)arg = g_known[fd] ? g_lines[fd] : 0;
    } else {
        g_lines[fd] = *(const int*)arg;
        g_known[fd] = 1;
    }
    pthread_mutex_unlock(&g_lock);
    errno = 0;
    return 0;
}

int vesk_tiocm_shim_lines(int fd)
{
    int lines = -1;
    if (fd < 0 || fd >= SHIM_MAX_FDS) {
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    if (g_known[fd]) {
        lines = g_lines[fd];
    }
    pthread_mutex_unlock(&g_lock);
    return lines;
}

void vesk_tiocm_shim_forget(int fd)
{
    if (fd < 0 || fd >= SHIM_MAX_FDS) {
        return;
    }
    pthread_mutex_lock(&g_lock);
    g_known[fd] = 0;
    g_lines[fd] = 0;
    pthread_mutex_unlock(&g_lock);
}

int close(int fd)
{
    vesk_tiocm_shim_forget(fd);
    return real_close()(fd);
}
