/* The small XML node layer the migration reads trigger documents through:
 * parse a document, list its elements by name, read attributes, free it.
 * C linkage and opaque handles, so another library with the same four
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
