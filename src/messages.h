// Every message the program prints, each a printf format with one "%s": the
// path of the file or directory it is about (the bare name for get_id). These
// texts are what device images and their scripts read: they never change.
// Some end in a line break and some do not, so two of those can share a line.
#ifndef RULE_MIGRATION_MESSAGES_H
#define RULE_MIGRATION_MESSAGES_H

namespace messages {

/// A rule directory cannot be listed.
inline constexpr char open_directory[] = "Failed to open directory: '%s'";
/// A trigger document cannot be read.
inline constexpr char read_file[] = "Failed to read file: '%s'\n";
/// A trigger document is not well-formed XML (the path is not quoted).
inline constexpr char parse_document[] = "xmlnode_parse_string() failed for %s\n";
/// An event document's name yields no rule id (the argument is the name).
inline constexpr char get_id[] = "Failed to get id from '%s'\n";
/// A rule's configuration file is missing, is no key file, or its
/// "properties" value cannot be interpreted.
inline constexpr char load_conf[] = "Failed to load conf '%s'";
/// A rule's configuration file has no "event" key in [action_rule].
inline constexpr char remove_event_key[] = "Failed to remove event key from conf '%s'";
/// A property document (rewritten in place, or new for a moved rule) cannot
/// be written.
inline constexpr char rewrite_document[] = "Failed to rewrite '%s'";
/// A moved rule's configuration file cannot be written.
inline constexpr char rewrite_conf[] = "Failed to rewrite '%s'\n";

}  // namespace messages

#endif
