// Writes a synthetic rule store for the benchmark: N rules spread over the
// two rule directories (every fourth rule in the user directory, the rest in
// the system directory), in a fixed mix that resembles a device's store.
//
// Usage: rule-migration-gen-store ROOT N
//   ROOT/user/1/rules and ROOT/system/rules are created; ROOT is what the
//   benchmark mounts at /etc/actionengine.
//
// Per 20 rules:
//   8  storage status property rules: <id>_property_0.xml is converted in place
//   5  storage status event rules: <id>_event.xml moves to <id>_property_2.xml,
//      <id>.conf loses "event" and gains the index; two other property
//      documents (0 and 1) are read and left alone
//   3  rules already migrated (a Disruption property document)
//   2  other event rules (a device input event, left alone)
//   2  other property rules (a storage capacity property, left alone)
// Every rule has an <id>.conf and an <id>_action_0.xml; the action documents
// are never read by the migration. Every seventh rule's files have mode 0600.
//
// Prints a one-line summary: how many files of each kind were written, and how
// many files the migration is expected to rewrite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const status_topics[] = {"Removed", "Locked", "Full", "ReadOnly", "Available"};
const char *const status_keys[] = {"removed", "locked", "full", "readonly", "available"};

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "rule-migration-gen-store: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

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
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) die(path);
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0 || close(fd) != 0) die(path);
}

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

std::string other_trigger(const char *root, const char *topic0, const char *topic1,
                          const char *key, unsigned long id) {
  return document(root, keyvalue("topic0", topic0, true) + keyvalue("topic1", topic1, true) +
                            keyvalue(key, std::to_string(id % 100), false, true));
}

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

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rule-migration-gen-store ROOT N\n");
    return 2;
  }
  const std::string root = argv[1];
  char *end = nullptr;
  unsigned long count = std::strtoul(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0') {
    std::fprintf(stderr, "rule-migration-gen-store: N must be a number\n");
    return 2;
  }
  const std::string user = root + "/user/1/rules";
  const std::string system = root + "/system/rules";
  make_directories(user);
  make_directories(system);

  unsigned long files = 0, convert_in_place = 0, move_event = 0;
  for (unsigned long id = 1; id <= count; ++id) {
    const std::string base = (id % 4 == 0 ? user : system) + "/" + std::to_string(id);
    const mode_t mode = id % 7 == 0 ? 0600 : 0644;
    auto put = [&](const std::string &suffix, const std::string &content) {
      write_file(base + suffix, content, mode);
      ++files;
    };
    put("_action_0.xml", action(id));
    switch (id % 20) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
        put(".conf", conf(id, nullptr, "0;"));
        put("_property_0.xml", storage_status("property", id));
        ++convert_in_place;
        break;
      case 8: case 9: case 10: case 11: case 12:
        put(".conf", conf(id, "storage-status", "0;1;"));
        put("_event.xml", storage_status("event", id));
        put("_property_0.xml", other_trigger("property", "Time", "Schedule", "weekday", id));
        put("_property_1.xml", other_trigger("property", "Network", "Link", "up", id));
        ++move_event;
        break;
      case 13: case 14: case 15:
        put(".conf", conf(id, nullptr, "0;"));
        put("_property_0.xml", disruption(id));
        break;
      case 16: case 17:
        put(".conf", conf(id, "device-input", ""));
        put("_event.xml", other_trigger("event", "Device", "Input", "port", id));
        break;
      default:
        put(".conf", conf(id, nullptr, "0;"));
        put("_property_0.xml", other_trigger("property", "Storage", "Capacity", "percent", id));
        break;
    }
  }
  std::printf("rules=%lu files=%lu convert_in_place=%lu move_event=%lu\n", count, files,
              convert_in_place, move_event);
  return 0;
}
