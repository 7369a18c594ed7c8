// A file descriptor that g_auto(file_descriptor) closes when it goes out of
// scope; -1 holds nothing.
#ifndef RULE_MIGRATION_FILE_DESCRIPTOR_H
#define RULE_MIGRATION_FILE_DESCRIPTOR_H

#include <glib.h>
#include <unistd.h>

using file_descriptor = int;
inline void close_descriptor(file_descriptor fd) { close(fd); }
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(file_descriptor, close_descriptor, -1)

#endif
