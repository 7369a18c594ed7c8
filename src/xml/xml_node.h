/* The small XML node layer the migration reads trigger documents through:
 * read a document's keyvalue elements without building a tree, which the
 * program does; or parse it into a tree, list its elements by name, read
 * attributes and free it, which the tests do to check the first against.
 * C linkage and opaque handles, so another library with the same five
 * operations can be linked in its place. */
#ifndef RULE_MIGRATION_XML_NODE_H
#define RULE_MIGRATION_XML_NODE_H

#include <glib.h>

G_BEGIN_DECLS

/** A parsed document. */
typedef struct xmlnode_tree xmlnode_tree;
/** One element of a parsed document, owned by its tree. */
typedef struct xmlnode xmlnode;

/** Parses the whole document held in the length bytes at text, in any
 *  encoding libxml2 reads: UTF-8 unless a byte-order mark or an encoding
 *  declaration says otherwise, so UTF-16 with a byte-order mark too. The
 *  bytes need no terminating NUL, and a NUL byte among them makes the
 *  document malformed. Returns a tree the caller frees with
 *  xmlnode_free_tree(), or NULL when text is NULL or the bytes are not
 *  well-formed XML. Never loads a DTD or an external entity, never touches
 *  the network and prints nothing. */
xmlnode_tree *xmlnode_parse_string(const char *text, size_t length);

/** What xmlnode_each_keyvalue() calls for each keyvalue element: the values of
 *  its "key" and "value" attributes (NULL when absent), valid during the
 *  call only, and the caller's data. */
typedef void (*xmlnode_keyvalue_visit)(const char *key, const char *value, void *data);

/** Parses the document held in the length bytes at text as
 *  xmlnode_parse_string() does, with the same verdict, but builds no tree:
 *  visit is called for every element called "keyvalue", at any depth (those
 *  of internal entities included), in document order, with what
 *  xmlnode_get_attribute_value() would give for "key" and "value". Returns
 *  TRUE when the bytes are well-formed XML; when not, the calls made so far
 *  say nothing. */
gboolean xmlnode_each_keyvalue(const char *text, size_t length, xmlnode_keyvalue_visit visit,
                               void *data);

/** Returns a list of every element called name, at any depth, in document
 *  order, or NULL when there is none. The caller frees the list with
 *  g_list_free(); the nodes belong to the tree. */
GList *xmlnode_find_tags(xmlnode_tree *tree, const char *name);

/** Returns the unescaped value of node's attribute, or NULL when the node has
 *  no such attribute. The string belongs to the tree and lives until the tree
 *  is freed. */
const char *xmlnode_get_attribute_value(xmlnode *node, const char *attribute);

/** Frees a tree with all its nodes and strings; NULL is accepted. */
void xmlnode_free_tree(xmlnode_tree *tree);

G_END_DECLS

G_DEFINE_AUTOPTR_CLEANUP_FUNC(xmlnode_tree, xmlnode_free_tree)

#endif
