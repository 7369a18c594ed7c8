#include "xml/xml_node.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rule_store.h"

namespace {

using test_support::in_utf16;
using test_support::rule_store;
using namespace std::string_literals;

/// Parses the whole of text, NUL bytes included.
xmlnode_tree *parse(const std::string &text) {
  return xmlnode_parse_string(text.data(), text.size());
}

std::vector<std::string> attribute_of_each(xmlnode_tree *tree, const char *name,
                                           const char *attribute) {
  std::vector<std::string> values;
  g_autoptr(GList) nodes = xmlnode_find_tags(tree, name);
  for (GList *item = g_list_first(nodes); item != nullptr; item = item->next) {
    const char *value = xmlnode_get_attribute_value(static_cast<xmlnode *>(item->data), attribute);
    values.push_back(value != nullptr ? value : "<absent>");
  }
  return values;
}

// A NUL byte is no character of XML anywhere: in the root element, after it,
// in UTF-16 as in UTF-8, it makes the document malformed.
TEST(XmlNodeParse, RejectsTextThatIsNotAWellFormedDocumentWithoutPrinting) {
  for (const std::string &text :
       {""s, "not xml"s, "<a>"s, "<a></b>"s, "<a b=\"1></a>"s, "<a/><b/>"s, "<a>&undefined;</a>"s,
        "<a>\0</a>"s, "<a b=\"\0\"/>"s, "<a/>\0"s, "<a/>\0<b/>"s, "\0<a/>"s,
        in_utf16("<a>\0</a>"s, false), in_utf16("<a/>\0"s, true)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    bool rejected = false;
    std::string printed = test_support::capture_output(STDERR_FILENO, [&] {
      g_autoptr(xmlnode_tree) tree = parse(text);
      rejected = tree == nullptr;
    });
    EXPECT_TRUE(rejected);
    EXPECT_EQ(printed, "");
  }
  EXPECT_EQ(xmlnode_parse_string(nullptr, 0), nullptr);
  EXPECT_EQ(xmlnode_parse_string(nullptr, 4), nullptr);
  xmlnode_free_tree(nullptr);
}

// The document is the length bytes given, whatever follows them.
TEST(XmlNodeParse, ReadsExactlyTheGivenLength) {
  const char text[] = "<a/><b/>";
  g_autoptr(xmlnode_tree) first = xmlnode_parse_string(text, 4);
  ASSERT_NE(first, nullptr);
  g_autoptr(GList) found = xmlnode_find_tags(first, "a");
  EXPECT_EQ(g_list_length(found), 1u);
  EXPECT_EQ(xmlnode_parse_string(text, 3), nullptr);
  EXPECT_EQ(xmlnode_parse_string(text, sizeof text - 1), nullptr);
}

TEST(XmlNodeParse, DecodesTheDeclaredEncodingToUtf8) {
  struct row {
    const char *name;
    std::string text;
  };
  const row rows[] = {
      {"utf-8", "<r><keyvalue key=\"k\" value=\"Caf\xc3\xa9\"/></r>"},
      {"latin-1 declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><keyvalue key=\"k\" "
       "value=\"Caf\xe9\"/></r>"},
      {"utf-8 with a byte order mark",
       "\xef\xbb\xbf<r><keyvalue key=\"k\" value=\"Caf\xc3\xa9\"/></r>"},
      {"utf-16 little-endian",
       in_utf16("<r><keyvalue key=\"k\" value=\"Caf\xc3\xa9\"/></r>", false)},
      {"utf-16 big-endian", in_utf16("<r><keyvalue key=\"k\" value=\"Caf\xc3\xa9\"/></r>", true)},
      {"utf-16 declared",
       in_utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r><keyvalue key=\"k\" "
                "value=\"Caf\xc3\xa9\"/></r>",
                false)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    g_autoptr(xmlnode_tree) tree = parse(r.text);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(attribute_of_each(tree, "keyvalue", "value"),
              (std::vector<std::string>{"Caf\xc3\xa9"}));
  }
  // Bytes that are not UTF-8 in a document that declares none are no document.
  EXPECT_EQ(parse("<r a=\"\xe9\"/>"), nullptr);
}

TEST(XmlNodeFindTags, ListsEveryElementOfTheNameAtAnyDepthInDocumentOrder) {
  g_autoptr(xmlnode_tree) tree = parse(
      "<?xml version=\"1.0\"?><root><keyvalue key=\"a\"/>"
      "<x><y><keyvalue key=\"b\"><keyvalue key=\"c\"/></keyvalue></y></x>"
      "text<!-- <keyvalue key=\"comment\"/> --><keyvaluex key=\"no\"/><keyvalue "
      "key=\"d\"/></root>");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(attribute_of_each(tree, "keyvalue", "key"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(attribute_of_each(tree, "root", "key"), (std::vector<std::string>{"<absent>"}));
  EXPECT_EQ(xmlnode_find_tags(tree, "missing"), nullptr);
}

TEST(XmlNodeAttributes, AreUnescapedAndLiveUntilTheTreeIsFreed) {
  // "built" is put together from text and an internal entity, so the layer
  // hands out a string of its own rather than the tree's text; "default" is
  // the subset's.
  g_autoptr(xmlnode_tree) tree = parse(
      "<!DOCTYPE r [<!ENTITY e \"xy\"><!ATTLIST keyvalue default CDATA \"d&e;\">]><r><keyvalue "
      "key=\"k\" value=\"a&amp;b&lt;c&quot;d&#65;&#x42;\" empty=\"\" built=\"1&e;2\"/></r>");
  ASSERT_NE(tree, nullptr);
  g_autoptr(GList) nodes = xmlnode_find_tags(tree, "keyvalue");
  ASSERT_NE(nodes, nullptr);
  auto *node = static_cast<xmlnode *>(nodes->data);
  const char *value = xmlnode_get_attribute_value(node, "value");
  const char *key = xmlnode_get_attribute_value(node, "key");
  const char *built = xmlnode_get_attribute_value(node, "built");
  const char *by_default = xmlnode_get_attribute_value(node, "default");
  EXPECT_STREQ(value, "a&b<c\"dAB");
  EXPECT_STREQ(built, "1xy2");
  EXPECT_STREQ(by_default, "dxy");
  EXPECT_STREQ(xmlnode_get_attribute_value(node, "empty"), "");
  EXPECT_EQ(xmlnode_get_attribute_value(node, "missing"), nullptr);
  EXPECT_EQ(xmlnode_get_attribute_value(nullptr, "key"), nullptr);
  // Earlier strings stay valid while more are handed out, however made.
  for (int i = 0; i < 100; ++i) {
    xmlnode_get_attribute_value(node, "key");
    xmlnode_get_attribute_value(node, "built");
    xmlnode_get_attribute_value(node, "default");
  }
  EXPECT_STREQ(key, "k");
  EXPECT_STREQ(value, "a&b<c\"dAB");
  EXPECT_STREQ(built, "1xy2");
  EXPECT_STREQ(by_default, "dxy");
}

// An internal entity's text is part of the document: the elements it holds
// are found where it is referenced, nested entities included.
TEST(XmlNodeFindTags, FindsElementsThatComeFromInternalEntities) {
  g_autoptr(xmlnode_tree) tree = parse(
      "<!DOCTYPE r [<!ENTITY one '<keyvalue key=\"b\"/>'>"
      "<!ENTITY two '<keyvalue key=\"c\"/>&one;<x><keyvalue key=\"d\"/></x>'>]>"
      "<r><keyvalue key=\"a\"/>&one;<y>&two;</y>&one;<keyvalue key=\"e\"/></r>");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(attribute_of_each(tree, "keyvalue", "key"),
            (std::vector<std::string>{"a", "b", "c", "b", "d", "b", "e"}));
}

// Nested entities that expand to a billion times the document's size: the
// parse ends quickly and within a small amount of memory, whatever its
// verdict.
TEST(XmlNodeParse, NestedEntitiesCostBoundedTimeAndMemory) {
  std::string laughs = "<!DOCTYPE r [<!ENTITY e0 '<keyvalue key=\"k\"/>'>";
  for (int level = 1; level <= 10; ++level) {
    std::string previous = "&e" + std::to_string(level - 1) + ";";
    laughs += "<!ENTITY e" + std::to_string(level) + " '";
    for (int i = 0; i < 10; ++i) laughs += previous;
    laughs += "'>";
  }
  laughs += "]><r>&e10;</r>";
  // The same nesting with the references in an attribute value.
  std::string in_attribute = laughs;
  in_attribute.replace(in_attribute.find("<keyvalue key=\"k\"/>"), 20, "k");
  in_attribute.replace(in_attribute.find("<r>&e10;</r>"), 12, "<r><keyvalue key=\"&e10;\"/></r>");

  for (const std::string *text : {&laughs, &in_attribute}) {
    SCOPED_TRACE(*text);
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    gint64 start = g_get_monotonic_time();
    std::string printed = test_support::capture_output(STDERR_FILENO, [&] {
      g_autoptr(xmlnode_tree) tree = parse(*text);
      g_autoptr(GList) found = xmlnode_find_tags(tree, "keyvalue");
      for (GList *item = found; item != nullptr; item = item->next)
        xmlnode_get_attribute_value(static_cast<xmlnode *>(item->data), "key");
    });
    gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(elapsed_ms, 5000);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more at the peak";
    EXPECT_EQ(printed, "");
  }
}

// The text that the entity references of one document may expand to, in all.
constexpr size_t expansion_bound = 64 * 1024;

std::string repeated(const std::string &text, size_t times) {
  std::string result;
  for (size_t i = 0; i < times; ++i) result += text;
  return result;
}

/// A document whose internal subset holds declarations and whose root holds body.
std::string with_subset(const std::string &declarations, const std::string &body) {
  return "<!DOCTYPE r [" + declarations + "]><r>" + body + "</r>";
}

/// Entities <name>1 to <name><levels>: the first is text, every other one ten
/// references to the one before.
std::string nested_entities(const std::string &name, const std::string &text, int levels) {
  std::string declarations = "<!ENTITY " + name + "1 '" + text + "'>";
  for (int level = 2; level <= levels; ++level)
    declarations += "<!ENTITY " + name + std::to_string(level) + " '" +
                    repeated("&" + name + std::to_string(level - 1) + ";", 10) + "'>";
  return declarations;
}

// Two references to an entity of half the bound: all the text the document may
// gain from its entities.
const std::string at_the_bound =
    with_subset("<!ENTITY half '" + std::string(expansion_bound / 2, 'x') + "'>",
                "<keyvalue key=\"k\" value=\"&half;&half;\"/>");

/// text as it is, in UTF-16 little-endian and in UTF-16 big-endian: the bound
/// counts the text the entities expand to, the same in every encoding.
std::vector<std::pair<const char *, std::string>> in_each_encoding(const std::string &text) {
  return {{"utf-8", text},
          {"utf-16 little-endian", in_utf16(text, false)},
          {"utf-16 big-endian", in_utf16(text, true)}};
}

TEST(XmlNodeParse, ExpandsEntitiesUpToTheBoundInEveryDocument) {
  // Nested entities within the bound, in an attribute value and in element content.
  const std::string nested = with_subset(
      nested_entities("kv", "<keyvalue key=\"k\" value=\"v\"/>", 2) + nested_entities("y", "y", 3),
      "&kv2;<keyvalue key=\"n\" value=\"&y3;\"/>");
  // The same document again and again: each document has the whole bound to itself.
  for (const auto &[encoding, text] : in_each_encoding(at_the_bound)) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(encoding) + " " + std::to_string(round));
      g_autoptr(xmlnode_tree) tree = parse(text);
      ASSERT_NE(tree, nullptr);
      EXPECT_EQ(attribute_of_each(tree, "keyvalue", "value"),
                (std::vector<std::string>{std::string(expansion_bound, 'x')}));
    }
  }
  g_autoptr(xmlnode_tree) tree = parse(nested);
  ASSERT_NE(tree, nullptr);
  std::vector<std::string> values = attribute_of_each(tree, "keyvalue", "value");
  ASSERT_EQ(values.size(), 11u);
  EXPECT_EQ(values.front(), "v");
  EXPECT_EQ(values.back(), std::string(100, 'y'));
}

// Entity references whose text passes the bound, wherever the references stand
// and however the entities nest: no document, nothing printed, and the next
// document parses as before.
TEST(XmlNodeParse, RefusesADocumentWhoseEntitiesExpandPastTheBound) {
  const std::string quarter = "<!ENTITY q '" + std::string(expansion_bound / 4, 'x') + "'>";
  struct row {
    const char *name;
    std::string text;
  };
  const row rows[] = {
      {"one byte past the bound",
       with_subset(
           "<!ENTITY half '" + std::string(expansion_bound / 2, 'x') + "'><!ENTITY one 'x'>",
           "<keyvalue key=\"k\" value=\"&half;&half;&one;\"/>")},
      {"one entity in many attribute values",
       with_subset(quarter, repeated("<keyvalue key=\"k\" value=\"&q;\"/>", 5))},
      {"one entity many times in element content", with_subset(quarter, repeated("&q;", 5))},
      {"one entity in attribute defaults of the subset",
       with_subset(quarter + "<!ATTLIST a v CDATA '&q;'><!ATTLIST b v CDATA '&q;'>"
                             "<!ATTLIST c v CDATA '&q;'><!ATTLIST d v CDATA '&q;'>"
                             "<!ATTLIST e v CDATA '&q;'>",
                   "")},
      {"nested entities in an attribute value",
       with_subset(nested_entities("e", std::string(expansion_bound / 4, 'x'), 2),
                   "<keyvalue value=\"&e2;\"/>")},
      {"nested entities in element content",
       with_subset(nested_entities("e", repeated("<keyvalue key=\"k\"/>", 1000), 2), "&e2;")},
      {"many references to nothing",
       with_subset(nested_entities("e", "", 4), repeated("<keyvalue key=\"&e4;\"/>", 100))},
      {"ten levels of ten in element content",
       with_subset(nested_entities("e", "<keyvalue key=\"k\"/>", 10), "&e10;")},
      {"ten levels of ten in an attribute value",
       with_subset(nested_entities("e", "k", 10), "<keyvalue key=\"&e10;\"/>")},
  };
  for (const row &r : rows) {
    for (const auto &[encoding, text] : in_each_encoding(r.text)) {
      SCOPED_TRACE(std::string(r.name) + " in " + encoding);
      bool refused = false;
      std::string printed = test_support::capture_output(STDERR_FILENO, [&] {
        g_autoptr(xmlnode_tree) tree = parse(text);
        refused = tree == nullptr;
      });
      EXPECT_TRUE(refused);
      EXPECT_EQ(printed, "");
      g_autoptr(xmlnode_tree) next = parse(at_the_bound);
      EXPECT_NE(next, nullptr);
    }
  }
}

TEST(XmlNodeParse, NeverLoadsExternalEntitiesOrDtds) {
  rule_store scratch;
  scratch.write("outside.xml", "<keyvalue key=\"topic0\" value=\"Storage\"/>");
  scratch.write("outside.dtd", "<!ATTLIST keyvalue value CDATA \"injected\">");
  std::string document = "<!DOCTYPE r SYSTEM \"" + scratch.path("outside.dtd") +
                         "\" [<!ENTITY outside SYSTEM \"" + scratch.path("outside.xml") +
                         "\">]><r>&outside;<keyvalue key=\"k\"/></r>";
  g_autoptr(xmlnode_tree) tree = parse(document);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(attribute_of_each(tree, "keyvalue", "key"), (std::vector<std::string>{"k"}));
  EXPECT_EQ(attribute_of_each(tree, "keyvalue", "value"), (std::vector<std::string>{"<absent>"}));
}

}  // namespace

namespace {

/// Every keyvalue element of a document as "key=value" ("-" for an absent
/// attribute), in order: from the tree, and as read without one.
std::vector<std::string> pairs_in_tree(const std::string &text) {
  g_autoptr(xmlnode_tree) tree = xmlnode_parse_string(text.data(), text.size());
  if (tree == nullptr) return {"not well-formed"};
  std::vector<std::string> keys = attribute_of_each(tree, "keyvalue", "key");
  std::vector<std::string> values = attribute_of_each(tree, "keyvalue", "value");
  std::vector<std::string> pairs;
  for (size_t i = 0; i < keys.size(); ++i) pairs.push_back(keys[i] + "=" + values[i]);
  return pairs;
}

std::vector<std::string> pairs_read_without_tree(const std::string &text) {
  std::vector<std::string> pairs;
  auto visit = [](const char *key, const char *value, void *data) {
    static_cast<std::vector<std::string> *>(data)->push_back(
        std::string(key != nullptr ? key : "<absent>") + "=" +
        (value != nullptr ? value : "<absent>"));
  };
  if (!xmlnode_each_keyvalue(text.data(), text.size(), visit, &pairs)) return {"not well-formed"};
  return pairs;
}

// Reading without a tree sees what the tree holds, in the same order, with
// the same verdict: elements from entities (each reference again), defaults
// from the DTD, prefixes declared or not, character references and entities
// in values, CDATA and comments around, encodings, and malformed text.
TEST(XmlNodeEachKeyvalue, AgreesWithTheTree) {
  const std::string kv = "<keyvalue key=\"topic0\" value=\"Storage\"/>";
  const std::string documents[] = {
      "<p>" + kv + "<keyvalue key=\"topic1\" value=\"Status\"></keyvalue></p>",
      "<p><keyvalue value=\"no key\"/><keyvalue key=\"no value\"/><keyvalue/></p>",
      "<p><a><b><keyvalue key=\"deep\" value=\"1\"/></b></a>" + kv + "</p>",
      "<!DOCTYPE p [<!ENTITY e '" + kv + "'>]><p>&e;<x>&e;</x>&e;</p>",
      "<!DOCTYPE p [<!ENTITY v 'Sta'><!ENTITY w '&v;tus'>]><p><keyvalue key=\"topic1\" "
      "value=\"&w;\"/></p>",
      "<!DOCTYPE p [<!ATTLIST keyvalue value CDATA 'defaulted' key CDATA #IMPLIED>]>"
      "<p><keyvalue key=\"a\"/><keyvalue key=\"b\" value=\"given\"/><keyvalue/></p>",
      "<!DOCTYPE p [<!ATTLIST keyvalue key CDATA #FIXED 'fixed'>]><p><keyvalue value=\"v\"/></p>",
      "<p xmlns:n=\"urn:x\"><n:keyvalue key=\"ns\" value=\"1\"/><keyvalue n:key=\"k\" "
      "key=\"plain\" value=\"2\"/></p>",
      "<p><u:keyvalue key=\"undeclared\" value=\"1\"/><keyvalue u:value=\"x\" key=\"k\"/></p>",
      "<p xmlns=\"urn:default\"><keyvalue key=\"in default\" value=\"1\"/></p>",
      "<p><keyvalue key=\"a&#10;b\" value=\" &lt;&amp;&#x41; \"/><![CDATA[<keyvalue key=\"no\"/>]]>"
      "<!-- <keyvalue key=\"no\"/> --><?pi <keyvalue key=\"no\"/>?></p>",
      "<p><keyvalue key=\"tab\tand\nnewline\" value=\"\"/></p>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><p><keyvalue key=\"caf\xe9\" "
      "value=\"1\"/></p>",
      in_utf16("<p>" + kv + "</p>", true),
      in_utf16("<p>" + kv + "</p>", false),
      "<p>" + kv,
      "<p>" + kv + "</p><q/>",
      "<p><keyvalue key=\"a\" key=\"b\"/></p>",
      "<!DOCTYPE p [<!ENTITY e '<keyvalue key=\"unbalanced\">'>]><p>&e;</keyvalue></p>",
      "<p>&undefined;" + kv + "</p>",
  };
  for (const std::string &text : documents) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pairs_read_without_tree(text), pairs_in_tree(text));
  }
}

}  // namespace
