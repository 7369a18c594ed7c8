// The XML node layer over libxml2. A tree handle is the libxml2 document
// itself; an attribute value is handed out as the tree holds it, or, when
// libxml2 has to put it together, kept in an array hung on the document's
// private pointer, so either way it lives exactly as long as the tree.
#include "xml/xml_node.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

G_DEFINE_AUTOPTR_CLEANUP_FUNC(xmlDoc, xmlFreeDoc)

namespace {

// A document's own internal entities are substituted, so that the elements
// their text holds are part of the tree like any other; no external DTD or
// entity is ever loaded (see refuse_external_entities), no network, and no
// error printing: a malformed document is reported by the caller, not by
// libxml2. libxml2's limits on entity expansion stay in force (no
// XML_PARSE_HUGE), and on top of them entity_budget bounds the text that
// entity references may add to one document.
constexpr int parse_options =
    XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Over 100 rule documents of text; at most ~5 MiB as nodes, beside up to ~56 MiB for 1 MB of XML.
constexpr size_t expansion_bound = 64 * 1024;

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

/// The text that the entity references of one document expand to, counted
/// while it is parsed, and the parser stopped once it passes expansion_bound.
/// libxml2 looks up every reference it expands through the context's getEntity
/// handler, in attribute values and element content, and also the references
/// inside an entity's text whenever it expands that text again. Each lookup
/// counts the whole text the entity expands to, references in it replaced, so
/// that an entity the library copies instead of expanding it again is paid
/// for in full; a reference nested in another entity's text may be paid for
/// once more when that text is expanded. While one of these is alive it owns
/// the context's getEntity and entityDecl handlers.
class entity_budget {
 public:
  explicit entity_budget(xmlParserCtxt *context)
      : context_(context),
        get_entity_(context->sax->getEntity),
        entity_decl_(context->sax->entityDecl) {
    context->sax->getEntity = get_entity;
    context->sax->entityDecl = entity_decl;
    current_ = this;
  }
  ~entity_budget() {
    context_->sax->getEntity = get_entity_;
    context_->sax->entityDecl = entity_decl_;
    current_ = nullptr;
  }
  entity_budget(const entity_budget &) = delete;
  entity_budget &operator=(const entity_budget &) = delete;

  /// True once the references have expanded to more than the bound.
  bool exceeded() const { return spent_ > expansion_bound; }

 private:
  /// The lengths saturate here: anything above the bound is as bad as this.
  static constexpr size_t too_much = expansion_bound + 1;

  static size_t add(size_t a, size_t b) { return a + b < too_much ? a + b : too_much; }

  /// What a reference to an entity of this expanded length costs: that
  /// length, and one character for an empty entity, whose expansion is work
  /// all the same (a million references to nothing take seconds).
  static size_t reference_cost(size_t length) { return length > 0 ? length : 1; }

  /// The getEntity handler. user_data is the parser context that met the
  /// reference, which in libxml2 2.9 is a context of its own while the text
  /// of an entity in element content is parsed for the first time.
  static xmlEntity *get_entity(void *user_data, const xmlChar *name) {
    entity_budget &budget = *current_;
    const xmlEntity *declared = std::exchange(budget.declared_, nullptr);
    xmlEntity *entity = budget.exceeded() ? nullptr : xmlSAX2GetEntity(user_data, name);
    // An entity declaration reads its entity back once, right after
    // declaring it, to keep its raw text: that is no reference.
    if (entity != nullptr && entity != declared)
      budget.spent_ = add(budget.spent_, reference_cost(budget.expanded_length(entity)));
    if (!budget.exceeded()) return entity;
    // Both contexts stop: the one parsing an entity's text would otherwise
    // look the name up again itself.
    xmlStopParser(static_cast<xmlParserCtxt *>(user_data));
    xmlStopParser(budget.context_);
    return nullptr;
  }

  static void entity_decl(void *user_data, const xmlChar *name, int type, const xmlChar *public_id,
                          const xmlChar *system_id, xmlChar *content) {
    entity_budget &budget = *current_;
    if (budget.entity_decl_ != nullptr)
      budget.entity_decl_(user_data, name, type, public_id, system_id, content);
    if (type == XML_INTERNAL_GENERAL_ENTITY)
      budget.declared_ = xmlGetDocEntity(budget.context_->myDoc, name);
  }

  /// The declared entity that a reference at text names, or NULL when text
  /// holds no such reference; *end is set past the reference.
  xmlEntity *reference_at(const xmlChar *text, const xmlChar **end) const {
    if (text[0] != '&' || text[1] == '#') return nullptr;
    const xmlChar *name_end = text + 1;
    while (*name_end != '\0' && strchr(";&<>\"' \t\r\n", *name_end) == nullptr) ++name_end;
    if (*name_end != ';' || name_end == text + 1) return nullptr;
    std::string name(reinterpret_cast<const char *>(text + 1), name_end - text - 1);
    *end = name_end + 1;
    return xmlGetDocEntity(context_->myDoc, BAD_CAST name.c_str());
  }

  /// The length of the text entity expands to, every reference to a declared
  /// entity in it replaced by that entity's own expansion (at reference_cost);
  /// too_much when that passes the bound, or when the entity takes part in
  /// its own expansion.
  /// Each entity's text is read once per document, without recursion.
  size_t expanded_length(xmlEntity *entity) {
    struct open_entity {
      xmlEntity *entity;
      const xmlChar *next;
      size_t length;
    };
    if (auto known = lengths_.find(entity); known != lengths_.end()) return known->second;
    std::vector<open_entity> open;
    auto start = [&](xmlEntity *e) {
      lengths_[e] = too_much;  // until measured: a reference back to it is a loop
      open.push_back({e, e->content != nullptr ? e->content : BAD_CAST "", 0});
    };
    start(entity);
    size_t length = 0;
    while (!open.empty()) {
      open_entity &top = open.back();
      xmlEntity *inner = nullptr;
      while (*top.next != '\0' && top.length < too_much) {
        const xmlChar *end = nullptr;
        xmlEntity *named = reference_at(top.next, &end);
        if (named == nullptr) {
          top.length = add(top.length, 1);
          ++top.next;
          continue;
        }
        auto known = lengths_.find(named);
        if (known == lengths_.end()) {
          inner = named;  // measured first; this reference is read again after
          break;
        }
        top.length = add(top.length, reference_cost(known->second));
        top.next = end;
      }
      if (inner != nullptr) {
        start(inner);
        continue;
      }
      length = top.length;
      lengths_[top.entity] = length;
      open.pop_back();
    }
    return length;
  }

  static entity_budget *current_;
  xmlParserCtxt *context_;
  getEntitySAXFunc get_entity_;
  entityDeclSAXFunc entity_decl_;
  size_t spent_ = 0;
  const xmlEntity *declared_ = nullptr;
  std::unordered_map<const xmlEntity *, size_t> lengths_;
};

entity_budget *entity_budget::current_ = nullptr;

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

namespace {

/// Who hears of each keyvalue element while a document is parsed without a
/// tree, and the buffers its key and value are copied to.
struct keyvalue_listener {
  xmlnode_keyvalue_visit visit;
  void *data;
  std::string key;
  std::string value;
};

keyvalue_listener *current_listener = nullptr;

void ignore_text(void *, const xmlChar *, int) {}
void ignore_end(void *, const xmlChar *, const xmlChar *, const xmlChar *) {}
void ignore_comment(void *, const xmlChar *) {}
void ignore_instruction(void *, const xmlChar *, const xmlChar *) {}

/// startElementNs: a keyvalue element is one whose name, without a prefix or
/// with one that names a namespace, is "keyvalue"; its "key" and "value" are
/// attributes of that name without a prefix, those its DTD defaults included,
/// which libxml2 hands over with the others. That is what the tree gives:
/// an element of an undeclared prefix is named "prefix:keyvalue" there, and
/// an attribute "prefix:key".
void start_element(void *, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri, int,
                   const xmlChar **, int attribute_count, int, const xmlChar **attributes) {
  keyvalue_listener &listener = *current_listener;
  if ((prefix != nullptr && uri == nullptr) || !xmlStrEqual(localname, BAD_CAST "keyvalue")) return;
  bool has_key = false;
  bool has_value = false;
  for (int i = 0; i < attribute_count; ++i) {
    const xmlChar **attribute = attributes + 5 * i;
    if (attribute[1] != nullptr) continue;
    // Copied into the listener's own buffers, which keep their room from one
    // element to the next.
    auto copy_to = [&](std::string &buffer) {
      buffer.assign(reinterpret_cast<const char *>(attribute[3]),
                    static_cast<size_t>(attribute[4] - attribute[3]));
    };
    if (xmlStrEqual(attribute[0], BAD_CAST "key")) {
      copy_to(listener.key);
      has_key = true;
    } else if (xmlStrEqual(attribute[0], BAD_CAST "value")) {
      copy_to(listener.value);
      has_value = true;
    }
  }
  listener.visit(has_key ? listener.key.c_str() : nullptr,
                 has_value ? listener.value.c_str() : nullptr, listener.data);
}

/// While one of these is alive, the context's handlers build no tree: the
/// elements go to start_element(), and text, comments and instructions
/// nowhere. The DTD is still built, for the entities and the attributes'
/// defaults.
class no_tree {
 public:
  no_tree(xmlParserCtxt *context, keyvalue_listener &listener)
      : sax_(context->sax), saved_(*context->sax) {
    sax_->startElementNs = start_element;
    sax_->endElementNs = ignore_end;
    sax_->characters = ignore_text;
    sax_->ignorableWhitespace = ignore_text;
    sax_->cdataBlock = ignore_text;
    sax_->comment = ignore_comment;
    sax_->processingInstruction = ignore_instruction;
    current_listener = &listener;
  }
  ~no_tree() {
    *sax_ = saved_;
    current_listener = nullptr;
  }
  no_tree(const no_tree &) = delete;
  no_tree &operator=(const no_tree &) = delete;

 private:
  xmlSAXHandler *sax_;
  xmlSAXHandler saved_;
};

/// The document of the first head bytes of text, parsed by the run's push
/// parser with every guard on (no external entity, the entity budget, no
/// printing), the rest of text given in one chunk, while tree_builder (a
/// no_tree, or nothing) is alive. Returns the document libxml2 made, or NULL
/// when the text is not well-formed XML.
template <typename Setup>
xmlDoc *parse_guarded(const char *text, size_t length, Setup setup) {
  if (text == nullptr || length > INT_MAX) return nullptr;
  quiet_generic_errors quiet;
  refuse_external_entities local_only;
  // The push parser takes the whole text as one chunk: its input buffer is
  // filled once, where a memory input is asked to grow at every step. The
  // first bytes go in with the context, for it to detect the encoding from
  // a byte-order mark or the start of a declaration.
  int head = static_cast<int>(MIN(length, size_t{4}));
  static shared_push_parser parser;
  xmlParserCtxt *context = parser.start(text, head);
  if (context == nullptr) return nullptr;
  xmlCtxtUseOptions(context, parse_options);
  [[maybe_unused]] auto guard = setup(context);
  entity_budget budget(context);
  xmlParseChunk(context, text + head, static_cast<int>(length) - head, 1);
  g_autoptr(xmlDoc) doc = static_cast<xmlDoc *>(g_steal_pointer(&context->myDoc));
  if (doc == nullptr || !context->wellFormed || budget.exceeded()) return nullptr;
  return static_cast<xmlDoc *>(g_steal_pointer(&doc));
}

}  // namespace

extern "C" gboolean xmlnode_each_keyvalue(const char *text, size_t length,
                                          xmlnode_keyvalue_visit visit, void *data) {
  keyvalue_listener listener{visit, data, {}, {}};
  g_autoptr(xmlDoc) doc = parse_guarded(text, length, [&](xmlParserCtxt *context) {
    return std::make_unique<no_tree>(context, listener);
  });
  return doc != nullptr;
}

extern "C" xmlnode_tree *xmlnode_parse_string(const char *text, size_t length) {
  g_autoptr(xmlDoc) doc = parse_guarded(text, length, [](xmlParserCtxt *) { return 0; });
  if (doc == nullptr) return nullptr;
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
  // lives as long as the tree: hand that out as it is rather than a copy. So
  // is a default from the document's DTD, which every element without the
  // attribute shares. Every other shape is left to libxml2 to put together.
  xmlAttr *property = xmlHasNsProp(element, BAD_CAST attribute, nullptr);
  if (property == nullptr) return nullptr;
  if (property->type == XML_ATTRIBUTE_DECL)
    return reinterpret_cast<const char *>(reinterpret_cast<xmlAttribute *>(property)->defaultValue);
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
