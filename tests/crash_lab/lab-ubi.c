/* lab-ubi attach|detach|mkvol NAME: the UBI control operations of the crash
 * lab's NAND cases, for which the guest's busybox has no applet.
 *
 *   lab-ubi attach       attaches MTD device 0 (the simulated NAND) as UBI
 *                        device 0, scanning the flash as a boot does; an
 *                        empty flash gets UBI's headers first
 *   lab-ubi detach       detaches UBI device 0
 *   lab-ubi mkvol NAME   makes a dynamic volume NAME over all the free room
 *                        of UBI device 0 (UBIFS formats it at its first
 *                        mount)
 *
 * Built statically: it runs in a guest that has no C library of its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fail(const char *what) {
  fprintf(stderr, "lab-ubi: %s: %s\n", what, strerror(errno));
  return 1;
}

/* A number in a sysfs file of UBI device 0, or -1. */
static long long ubi_number(const char *attribute) {
  char path[128], text[32] = "";
  snprintf(path, sizeof path, "/sys/class/ubi/ubi0/%s", attribute);
  FILE *file = fopen(path, "r");
  if (file == NULL) return -1;
  const int read = fgets(text, sizeof text, file) != NULL;
  fclose(file);
  return read ? strtoll(text, NULL, 10) : -1;
}

static int control(unsigned long request, void *argument) {
  int fd = open("/dev/ubi_ctrl", O_RDONLY);
  if (fd < 0) return fail("/dev/ubi_ctrl");
  int rc = ioctl(fd, request, argument);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc < 0 ? fail(request == UBI_IOCATT ? "attach" : "detach") : 0;
}

static int make_volume(const char *name) {
  struct ubi_mkvol_req request;
  memset(&request, 0, sizeof request);
  const long long free_blocks = ubi_number("avail_eraseblocks");
  const long long block_size = ubi_number("eraseblock_size");
  if (free_blocks <= 0 || block_size <= 0) {
    fprintf(stderr, "lab-ubi: UBI device 0 has no free room\n");
    return 1;
  }
  if (strlen(name) > UBI_MAX_VOLUME_NAME) {
    fprintf(stderr, "lab-ubi: volume name too long: %s\n", name);
    return 2;
  }
  request.vol_id = UBI_VOL_NUM_AUTO;
  request.alignment = 1;
  request.bytes = free_blocks * block_size;
  request.vol_type = UBI_DYNAMIC_VOLUME;
  request.name_len = (short)strlen(name);
  strcpy(request.name, name);
  int fd = open("/dev/ubi0", O_RDONLY);
  if (fd < 0) return fail("/dev/ubi0");
  int rc = ioctl(fd, UBI_IOCMKVOL, &request);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc < 0 ? fail("mkvol") : 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "attach") == 0) {
    struct ubi_attach_req request;
    memset(&request, 0, sizeof request);
    request.ubi_num = 0;
    request.mtd_num = 0;
    return control(UBI_IOCATT, &request);
  }
  if (argc == 2 && strcmp(argv[1], "detach") == 0) {
    int number = 0;
    return control(UBI_IOCDET, &number);
  }
  if (argc == 3 && strcmp(argv[1], "mkvol") == 0) return make_volume(argv[2]);
  fprintf(stderr, "usage: lab-ubi attach|detach|mkvol NAME\n");
  return 2;
}
