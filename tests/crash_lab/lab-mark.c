/* lab-mark DEVICE SECTOR TEXT: writes one 512-byte sector holding TEXT
 * (NUL-padded) at SECTOR of DEVICE, with O_DIRECT and O_SYNC, so that the
 * write reaches the device at once and in program order. A write past the
 * end of a file system's area on a recorded disk lands in the disk's write
 * log as an ordinary entry: the entry's sector tells it apart from the file
 * system's writes and its text names the step of the workload it follows.
 *
 * Built statically: it runs in a guest that has no C library of its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { SECTOR_SIZE = 512, ALIGNMENT = 4096 };

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: lab-mark DEVICE SECTOR TEXT\n");
    return 2;
  }
  char *end = NULL;
  errno = 0;
  unsigned long long sector = strtoull(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0') {
    fprintf(stderr, "lab-mark: bad sector '%s'\n", argv[2]);
    return 2;
  }
  size_t length = strlen(argv[3]);
  if (length >= SECTOR_SIZE) {
    fprintf(stderr, "lab-mark: text longer than %d bytes\n", SECTOR_SIZE - 1);
    return 2;
  }
  void *buffer = NULL;
  if (posix_memalign(&buffer, ALIGNMENT, SECTOR_SIZE) != 0) {
    fprintf(stderr, "lab-mark: out of memory\n");
    return 1;
  }
  memset(buffer, 0, SECTOR_SIZE);
  memcpy(buffer, argv[3], length);

  int fd = open(argv[1], O_WRONLY | O_DIRECT | O_SYNC);
  if (fd < 0) {
    fprintf(stderr, "lab-mark: open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  ssize_t written = pwrite(fd, buffer, SECTOR_SIZE, (off_t)(sector * SECTOR_SIZE));
  if (written != SECTOR_SIZE) {
    fprintf(stderr, "lab-mark: write at sector %llu of %s: %s\n", sector, argv[1],
            written < 0 ? strerror(errno) : "short write");
    return 1;
  }
  if (close(fd) != 0) {
    fprintf(stderr, "lab-mark: close %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  free(buffer);
  return 0;
}
