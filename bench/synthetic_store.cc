/*
 * Builds the store in one pass over the rule numbers: arithmetic on the number alone picks a
 * rule's directory, file mode, kind and values, so the same count gives the same files. Small text
 * builders produce the XML and configuration documents, and write_synthetic_store() puts them on
 * disk and counts them as it goes. Both directories must exist before the first file is written,
 * and a failed system call ends the run with an exception.
 */
#include "synthetic_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

// Parallel to status_keys: storage_status() uses one index for both, so the two lists must keep
// the same length and order.
const char *const status_topics[] = {"Removed", "Locked", "Full", "ReadOnly", "Available"};
const char *const status_keys[] = {"removed", "locked", "full", "readonly", "available"};

// Reads errno when it throws, so call it right after the failing call, before anything else can
// change errno.
[[noreturn]] void die(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Creates each prefix in turn, as mkdir makes one level only: "/a/b" gives "", "/a", "/a/b". The
// empty prefix before a leading slash is skipped, and EEXIST is accepted so that an existing root
// can be reused.
void make_directories(const std::string &path) {
  std::string prefix;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) die(prefix);
    start = slash + 1;
  }
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) die(path);
  size_t done = 0;
  while (done < content.size()) {
    // A write may take only part of the data, so the loop resumes at the first unwritten byte.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) die(path);
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for an existing file; fchmod sets it
  // exactly.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) die(path);
}

// The value goes in unescaped, so callers must pass text without quotes, ampersands or angle
// brackets.
std::string keyvalue(const char *key, const std::string &value, bool name_space = false,
                     bool state_tag = false) {
  std::string text = "    <keyvalue key=\"" + std::string(key) + "\"";
  if (name_space) text += " name-space=\"korvane\"";
  text += " value=\"" + value + "\"";
  if (state_tag) return text + "><tag tag=\"property-state\"/></keyvalue>\n";
  return text + "/>\n";
}

std::string document(const char *root, const std::string &keyvalues) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + root +
         ">\n  <expression>\n" + keyvalues + "  </expression>\n</" + root + ">\n";
}

std::string disk_id(unsigned long id) { return "disk-" + std::to_string(id % 4); }

/// A storage status trigger; which status and which value vary with the rule.
std::string storage_status(const char *root, unsigned long id) {
  // Dividing by 5 before taking the parity keeps the value independent of the status: rule 3 gives
  // ReadOnly with "0", rule 8 ReadOnly with "1".
  size_t status = id % 5;
  return document(root, keyvalue("topic0", "Storage", true) + keyvalue("topic1", "Status", true) +
                            keyvalue("topic2", status_topics[status], true) +
                            keyvalue("disk_id", disk_id(id)) +
                            keyvalue(status_keys[status], (id / 5) % 2 ? "1" : "0", false, true));
}

/// The document an earlier migration wrote, as the program writes it.
std::string disruption(unsigned long id) {
  return "<property><expression><keyvalue key=\"disk_id\" value=\"" + disk_id(id) +
         "\"></keyvalue><keyvalue key=\"topic0\" name-space=\"korvane\" "
         "value=\"Storage\"></keyvalue><keyvalue key=\"topic1\" name-space=\"korvane\" "
         "value=\"Disruption\"></keyvalue><keyvalue key=\"disruption\" value=\"" +
         std::to_string(id % 2) +
         "\"><tag tag=\"property-state\"></tag></keyvalue></expression></property>";
}

std::string other_trigger(const char *root, const char *topic0, const char *topic1, const char *key,
                          unsigned long id) {
  return document(root, keyvalue("topic0", topic0, true) + keyvalue("topic1", topic1, true) +
                            keyvalue(key, std::to_string(id % 100), false, true));
}

// A null event leaves the line out altogether. The properties list is copied as is, so it must
// bring its own semicolons.
std::string conf(unsigned long id, const char *event, const char *properties) {
  std::string text = "# Rule " + std::to_string(id) + "\n[action_rule]\nname=Rule " +
                     std::to_string(id) + "\nenabled=true\n";
  if (event != nullptr) text += std::string("event=") + event + "\n";
  return text + "properties=" + properties + "\nactions=0;\n";
}

std::string action(unsigned long id) {
  return document("action", keyvalue("type", "notify", true) +
                                keyvalue("recipient", "operator-" + std::to_string(id % 7)));
}

}  // namespace

// Files with the same names are overwritten, but others already below root stay. The first 20
// rules give 70 files, 8 conversions and 5 moves.
synthetic_store_summary write_synthetic_store(const std::string &root, unsigned long count) {
  const std::string user = root + "/user/1/rules";
  const std::string system = root + "/system/rules";
  make_directories(user);
  make_directories(system);

  synthetic_store_summary summary;
  summary.rules = count;
  for (unsigned long id = 1; id <= count; ++id) {
    // As 4 divides 20, the directory is tied to the kind: remainders 13 to 15 never fall in the
    // user directory. The 7 for the mode shares no factor with 20, so every kind gets both modes
    // in a large enough store.
    const std::string base = (id % 4 == 0 ? user : system) + "/" + std::to_string(id);
    const mode_t mode = id % 7 == 0 ? 0600 : 0644;
    auto put = [&](const std::string &suffix, const std::string &content) {
      write_file(base + suffix, content, mode);
      // Counted only once write_file() has returned without throwing.
      ++summary.files;
    };
    put("_action_0.xml", action(id));
    switch (id % 20) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
        put(".conf", conf(id, nullptr, "0;"));
        put("_property_0.xml", storage_status("property", id));
        ++summary.convert_in_place;
        break;
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
        // The list must name exactly the property documents written below, since the next free
        // index follows from it.
        put(".conf", conf(id, "storage-status", "0;1;"));
        put("_event.xml", storage_status("event", id));
        put("_property_0.xml", other_trigger("property", "Time", "Schedule", "weekday", id));
        put("_property_1.xml", other_trigger("property", "Network", "Link", "up", id));
        ++summary.move_event;
        break;
      case 13:
      case 14:
      case 15:
        put(".conf", conf(id, nullptr, "0;"));
        put("_property_0.xml", disruption(id));
        break;
      case 16:
      case 17:
        put(".conf", conf(id, "device-input", ""));
        put("_event.xml", other_trigger("event", "Device", "Input", "port", id));
        break;
      default:
        put(".conf", conf(id, nullptr, "0;"));
        put("_property_0.xml", other_trigger("property", "Storage", "Capacity", "percent", id));
        break;
    }
  }
  return summary;
}
