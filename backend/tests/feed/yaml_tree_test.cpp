// The feed's own YAML tree, read in one pass of yaml-cpp's parser: it must hold what
// yaml-cpp's node tree holds for the same text, aliases included, and end where yaml-cpp's
// loading ends.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <vector>

#include "feed/yaml_tree.hpp"

namespace loftwise::parser {
namespace {

std::string where(const YAML::Mark& mark) {
  return std::to_string(mark.pos) + "@" + std::to_string(mark.line) + ":" + std::to_string(mark.column);
}

// Walks both trees side by side. A node met again must be met again on the other side too:
// an alias is the node its anchor names in yaml-cpp's tree, and so it must be in ours.
class TreeComparison {
 public:
  void compare(const YamlNode& ours, const YAML::Node& theirs, const std::string& path) {
    for (const auto& [seen_ours, seen_theirs] : visited_) {
      if (seen_ours.is_same_node(ours) || seen_theirs.is(theirs)) {
        EXPECT_TRUE(seen_ours.is_same_node(ours) && seen_theirs.is(theirs)) << path << ": shared on one side only";
        return;
      }
    }
    visited_.emplace_back(ours, theirs);
    EXPECT_EQ(where(ours.mark()), where(theirs.Mark())) << path;
    switch (theirs.Type()) {
      case YAML::NodeType::Null: EXPECT_EQ(ours.kind(), YamlKind::null) << path; break;
      case YAML::NodeType::Scalar: {
        ASSERT_EQ(ours.kind(), YamlKind::scalar) << path;
        EXPECT_EQ(ours.scalar(), theirs.Scalar()) << path;
        const std::string& tag = theirs.Tag();
        ScalarTag expected = tag == "?"                       ? ScalarTag::plain
                             : tag == "tag:yaml.org,2002:int" ? ScalarTag::integer
                                                              : ScalarTag::other;
        EXPECT_EQ(ours.tag(), expected) << path << " tag " << tag;
        break;
      }
      case YAML::NodeType::Sequence:
        ASSERT_EQ(ours.kind(), YamlKind::sequence) << path;
        ASSERT_EQ(ours.size(), theirs.size()) << path;
        for (std::size_t index = 0; index < theirs.size(); ++index) {
          compare(ours.item(index), theirs[index], path + "[" + std::to_string(index) + "]");
        }
        break;
      case YAML::NodeType::Map: {
        ASSERT_EQ(ours.kind(), YamlKind::mapping) << path;
        std::size_t pair = 0;
        for (const auto& their_pair : theirs) {
          ASSERT_LT(pair, ours.size()) << path;
          compare(ours.key(pair), their_pair.first, path + " key " + std::to_string(pair));
          compare(ours.value(pair), their_pair.second, path + " value " + std::to_string(pair));
          ++pair;
        }
        EXPECT_EQ(pair, ours.size()) << path;
        break;
      }
      default: ADD_FAILURE() << path << ": yaml-cpp made an undefined node";
    }
  }

 private:
  std::vector<std::pair<YamlNode, YAML::Node>> visited_;
};

TEST(YamlTree, HoldsWhatYamlCppsNodeTreeHolds) {
  const std::string documents[] = {
      "version: 2.10\nfiles:\n  - url: product.zip\n    sha512: abc==\n    size: 1024\ncomponments: []\n",
      "{version: '1', files: [{url: a, sha512: b, size: 0x10}], componments: [], 'q': \"d\\tq\"}",
      "a:\nb: ~\nc: null\nd: NULL\ne: ''\n? f\n~: g\n[h, i]: j\n{k: l}: m\n",
      "a: 1\na: 2\n'a': 3\n~: 4\nnull: 5\n'~': 6\n",
      "version: &v 5.0\nfiles:\n  - &f {url: a, sha512: b, size: 3}\n  - *f\ncomponments:\n  - {role: r, version: *v}\n",
      "&k a: 1\n*k : 2\nb: &m {c: *k}\nd: *m\n",
      "- &a 1\n- *a\n- &a 2\n- *a\n",
      "&s [1, *s, {x: *s}]\n",
      "&m {*m : 1, m: *m}\n",
      "- !!int 5\n- !!str 5\n- '5'\n- \"5\"\n- !custom 5\n- !<tag:yaml.org,2002:int> 7\n- !!int\n- 5\n",
      "literal: |\n  one\n  two\nfolded: >\n  three\n  four\nend: x\n",
      "plain scalar at the top\n",
      "---\n...\n",
      "- [a, [b, [c, [d]]], {e: [f, {g: h}]}]\n- {}\n- []\n",
  };
  for (const std::string& document : documents) {
    auto tree = read_first_yaml_document(document);
    ASSERT_TRUE(tree.has_value()) << document << ": " << tree.error().message;
    ASSERT_TRUE(tree->has_document()) << document;
    TreeComparison comparison;
    comparison.compare(tree->root(), YAML::Load(document), document);
  }
}

// Nine levels, each naming the level below nine times: copied, the last level would hold
// 9^9 scalars; shared, it is nine references to one node.
TEST(YamlTree, AliasesShareTheAnchoredNode) {
  std::string document = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string below = "*l" + std::to_string(level - 1);
    document += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + below;
    for (int copy = 1; copy < 9; ++copy) document += ", " + below;
    document += "]\n";
  }
  auto tree = read_first_yaml_document(document);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  YamlNode root = tree->root();
  ASSERT_EQ(root.size(), 10u);
  for (std::size_t level = 1; level < root.size(); ++level) {
    YamlNode items = root.value(level);
    ASSERT_EQ(items.size(), 9u);
    for (std::size_t copy = 0; copy < items.size(); ++copy) {
      EXPECT_TRUE(items.item(copy).is_same_node(root.value(level - 1))) << level << " " << copy;
    }
  }
}

// Only the first document is kept, yet the parser runs to the end: a later document that
// fails to parse or never ends fails the text as such, as yaml-cpp's loading of all documents
// does.
TEST(YamlTree, DocumentCountAndWhereReadingEnds) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;  // "" when the text reads
    bool has_document;
  };
  const Case cases[] = {
      {"no text", "", "", false},
      {"comment only", "# nothing\n", "", false},
      {"one document with markers", "---\na: 1\n...\n", "", true},
      {"second document", "a: 1\n---\nb: 2\n", "more than one YAML document: a second one begins at line 3, column 1", true},
      {"empty second document", "a: 1\n---\n", "more than one YAML document: a second one begins at line 3, column 1", true},
      {"third document", "a\n---\nb\n---\nc\n", "more than one YAML document: a second one begins at line 3, column 1", true},
      {"syntax error in the first", "a: [1, 2\n", "invalid YAML at line 2, column 1: end of sequence flow not found", false},
      {"syntax error in the second", "a: 1\n---\nb: [1, 2\n", "invalid YAML at line 4, column 1: end of sequence flow not found",
       false},
      {"undefined alias in the second", "a: &x 1\n---\nb: *x\n",
       "invalid YAML at line 3, column 4: the referenced anchor is not defined", false},
      {"stray comma", ",", "invalid YAML at line 1, column 1: the document does not end where its text does", false},
      {"stray comma before text", ",a", "invalid YAML at line 1, column 1: the document does not end where its text does", false},
      {"stray comma after a block sequence", "- a\n,",
       "invalid YAML at line 2, column 1: the document does not end where its text does", false},
      {"stray comma in the second document", "a: 1\n---\n- a\n,\n",
       "invalid YAML at line 4, column 1: the document does not end where its text does", false},
  };
  for (const auto& test : cases) {
    auto tree = read_first_yaml_document(test.yaml);
    if (test.error.empty()) {
      ASSERT_TRUE(tree.has_value()) << test.name << ": " << tree.error().message;
      EXPECT_EQ(tree->has_document(), test.has_document) << test.name;
    } else {
      ASSERT_FALSE(tree.has_value()) << test.name;
      EXPECT_EQ(tree.error().message, test.error) << test.name;
    }
  }
}

}  // namespace
}  // namespace loftwise::parser
