/* A test aid for diag_smartctl_test: preloaded into Debian's smartctl run
 * with "-d ata" on any file, it answers the ATA ioctls smartctl sends
 * (HDIO_DRIVE_CMD, HDIO_DRIVE_TASK) from page files in $DISKSMART_PAGES:
 * identify.bin (IDENTIFY DEVICE), data.bin and thresholds.bin (SMART READ
 * DATA, READ THRESHOLDS), logNN.bin (SMART READ LOG of address NN, hex).
 * RETURN STATUS answers "not exceeded"; any other command fails (EIO). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/hdreg.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static int Load(const char *name, unsigned char *to) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", getenv("DISKSMART_PAGES"), name);
  FILE *f = fopen(path, "rb");
  if (f == NULL) return -1;
  size_t n = fread(to, 1, 512, f);
  fclose(f);
  return n == 512 ? 0 : -1;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  unsigned char *a = va_arg(ap, unsigned char *);
  va_end(ap);
  static int (*real)(int, unsigned long, void *);
  if (real == NULL) real = (int (*)(int, unsigned long, void *))dlsym(RTLD_NEXT, "ioctl");
  if (getenv("DISKSMART_PAGES") == NULL) return real(fd, request, a);
  if (request == HDIO_DRIVE_CMD) {
    /* a[0] command, a[1] sector number (the log address), a[2] features, a[3] count; data from a + 4 */
    char name[32];
    int rc;
    if (a[0] == 0xEC) {
      rc = Load("identify.bin", a + 4);
    } else if (a[0] == 0xB0 && a[2] == 0xD0) {
      rc = Load("data.bin", a + 4);
    } else if (a[0] == 0xB0 && a[2] == 0xD1) {
      rc = Load("thresholds.bin", a + 4);
    } else if (a[0] == 0xB0 && a[2] == 0xD5) {
      snprintf(name, sizeof name, "log%02x.bin", a[1]);
      rc = Load(name, a + 4);
    } else if (a[0] == 0xB0 && (a[2] == 0xD8 || a[2] == 0xD2)) {
      rc = 0;
    } else {
      rc = -1;
    }
    if (rc != 0) {
      errno = EIO;
      return -1;
    }
    a[0] = 0x50;  /* status: ready */
    a[1] = 0;
    return 0;
  }
  if (request == HDIO_DRIVE_TASK) {  /* RETURN STATUS: 4Fh C2h in LBA mid and high, not exceeded */
    a[0] = 0x50;
    a[1] = 0;
    a[4] = 0x4F;
    a[5] = 0xC2;
    return 0;
  }
  errno = ENOTTY;  /* HDIO_GET_IDENTITY and the rest: smartctl falls back to HDIO_DRIVE_CMD */
  return -1;
}
