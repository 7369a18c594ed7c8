// The XML node layer over libxml2. A tree handle is the libxml2 document
// itself; an attribute value is handed out as the tree holds it, or, when
// libxml2 has to put it together, kept in an array hung on the document's
// private pointer, so either way it lives exactly as long as the tree.
#include "xml/xml_node.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>

G_DEFINE_AUTOPTR_CLEANUP_FUNC(xmlDoc, xmlFreeDoc)

namespace {

// A document's own internal entities are substituted, so that the elements
// their text holds are part of the tree like any other; no external DTD or
// entity is ever loaded (see refuse_external_entities), no network, and no
// error printing: a malformed document is reported by the caller, not by
// libxml2. libxml2's limits on entity expansion stay in force (no
// XML_PARSE_HUGE), so nested entities cannot make a document cost more than
// a bounded multiple of its size.
constexpr int parse_options =
    XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

xmlDoc *as_doc(xmlnode_tree *tree) { return reinterpret_cast<xmlDoc *>(tree); }

void free_xml_string(gpointer value) { xmlFree(value); }

void drop_message(void *, const char *, ...) {}

/// Some errors, such as bytes that the declared encoding cannot decode, go to
/// libxml2's generic error handler whatever the parse options say: while one
/// of these is alive, that handler drops them.
class quiet_generic_errors {
 public:
  quiet_generic_errors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, drop_message);
  }
  ~quiet_generic_errors() { xmlSetGenericErrorFunc(context_, handler_); }
  quiet_generic_errors(const quiet_generic_errors &) = delete;
  quiet_generic_errors &operator=(const quiet_generic_errors &) = delete;

 private:
  xmlGenericErrorFunc handler_;
  void *context_;
};

/// An external entity reads as empty text: no file is opened, and every
/// libxml2 version then parses the document the same way (2.9.10 rejects one
/// whose entity has no input at all).
xmlParserInputPtr no_input(const char *, const char *, xmlParserCtxtPtr context) {
  return xmlNewStringInputStream(context, BAD_CAST "");
}

/// Substituting entities makes libxml2 load the external ones through its
/// entity loader, which reads files: while one of these is alive, the loader
/// loads nothing, and a reference to an external entity stays empty.
class refuse_external_entities {
 public:
  refuse_external_entities() : loader_(xmlGetExternalEntityLoader()) {
    xmlSetExternalEntityLoader(no_input);
  }
  ~refuse_external_entities() { xmlSetExternalEntityLoader(loader_); }
  refuse_external_entities(const refuse_external_entities &) = delete;
  refuse_external_entities &operator=(const refuse_external_entities &) = delete;

 private:
  xmlExternalEntityLoader loader_;
};

/// The push parser context that every document of the run is parsed with: a
/// reset between documents keeps its dictionary of names, which the documents
/// share. Freed at exit.
class shared_push_parser {
 public:
  shared_push_parser() = default;
  ~shared_push_parser() { xmlFreeParserCtxt(context_); }
  shared_push_parser(const shared_push_parser &) = delete;
  shared_push_parser &operator=(const shared_push_parser &) = delete;

  /// The context, reset and given the first size bytes of a document, or NULL
  /// when it cannot be made.
  xmlParserCtxt *start(const char *text, int size) {
    if (context_ == nullptr)
      context_ = xmlCreatePushParserCtxt(nullptr, nullptr, text, size, nullptr);
    else if (xmlCtxtResetPush(context_, text, size, nullptr, nullptr) != 0)
      return nullptr;
    return context_;
  }

 private:
  xmlParserCtxt *context_ = nullptr;
};

}  // namespace

extern "C" xmlnode_tree *xmlnode_parse_string(const char *text) {
  if (text == nullptr) return nullptr;
  size_t length = strlen(text);
  if (length > INT_MAX) return nullptr;

  quiet_generic_errors quiet;
  refuse_external_entities local_only;
  // The push parser takes the whole text as one chunk: its input buffer is
  // filled once, where a memory input is asked to grow at every step. The
  // first bytes go in with the context, for it to detect the encoding.
  int head = static_cast<int>(MIN(length, size_t{4}));
  static shared_push_parser parser;
  xmlParserCtxt *context = parser.start(text, head);
  if (context == nullptr) return nullptr;
  xmlCtxtUseOptions(context, parse_options);
  xmlParseChunk(context, text + head, static_cast<int>(length) - head, 1);
  g_autoptr(xmlDoc) doc = static_cast<xmlDoc *>(g_steal_pointer(&context->myDoc));
  if (doc == nullptr || !context->wellFormed) return nullptr;
  doc->_private = g_ptr_array_new_with_free_func(free_xml_string);
  return reinterpret_cast<xmlnode_tree *>(g_steal_pointer(&doc));
}

extern "C" GList *xmlnode_find_tags(xmlnode_tree *tree, const char *name) {
  if (tree == nullptr || name == nullptr) return nullptr;

  // Pre-order walk over the elements without recursion, so that the depth of
  // a document costs no stack.
  GList *found = nullptr;
  xmlNode *root = xmlDocGetRootElement(as_doc(tree));
  for (xmlNode *node = root; node != nullptr;) {
    if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name))
      found = g_list_prepend(found, node);
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    node = node == root ? nullptr : node->next;
  }
  return g_list_reverse(found);
}

extern "C" const char *xmlnode_get_attribute_value(xmlnode *node, const char *attribute) {
  auto *element = reinterpret_cast<xmlNode *>(node);
  if (element == nullptr || attribute == nullptr || element->type != XML_ELEMENT_NODE)
    return nullptr;
  // A parsed value is nearly always one text node, already unescaped, that
  // lives as long as the tree: hand that out as it is rather than a copy.
  // Every other shape is left to libxml2 to put together.
  xmlAttr *property = xmlHasNsProp(element, BAD_CAST attribute, nullptr);
  if (property == nullptr) return nullptr;
  if (property->type == XML_ATTRIBUTE_NODE) {
    const xmlNode *text = property->children;
    if (text == nullptr) return "";
    if (text->next == nullptr && text->content != nullptr &&
        (text->type == XML_TEXT_NODE || text->type == XML_CDATA_SECTION_NODE))
      return reinterpret_cast<const char *>(text->content);
  }
  xmlChar *value = xmlGetNoNsProp(element, BAD_CAST attribute);
  if (value == nullptr) return nullptr;
  g_ptr_array_add(static_cast<GPtrArray *>(element->doc->_private), value);
  return reinterpret_cast<const char *>(value);
}

extern "C" void xmlnode_free_tree(xmlnode_tree *tree) {
  if (tree == nullptr) return;
  g_autoptr(xmlDoc) doc = as_doc(tree);
  g_ptr_array_unref(static_cast<GPtrArray *>(doc->_private));
  doc->_private = nullptr;
}
