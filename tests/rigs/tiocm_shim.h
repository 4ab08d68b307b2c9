#ifndef VESK_TEST_RIGS_TIOCM_SHIM_H
#define VESK_TEST_RIGS_TIOCM_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Modem lines last set on `fd` through the shim (TIOCM_* bits), -1 if none. */
int vesk_tiocm_shim_lines(int fd);

/* Forgets what was set on `fd`; closing it does the same. */
void vesk_tiocm_shim_forget(int fd);

#ifdef __cplusplus
}
#endif

#endif
