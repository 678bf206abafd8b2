#pragma once
// The first YAML document of a feed as a small tree of our own, read in one pass of yaml-cpp's
// parser. yaml-cpp's own node tree costs several allocations per node and cannot be built
// with positions from outside; the feed reader needs little of it: kinds, scalar texts, the
// int tag, positions, mappings as the ordered pairs they were written as (duplicates kept,
// so that the reader can refuse them), and aliases as the very node they name.
#include <yaml-cpp/mark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace loftwise::parser {

enum class YamlKind : std::uint8_t { null, scalar, sequence, mapping };

// How a scalar was tagged, as far as reading an integer cares: untagged and plain (yaml-cpp's
// "?"), tagged "!!int", or anything else (quoted, or another tag), which is always text.
enum class ScalarTag : std::uint8_t { plain, integer, other };

class YamlTree;

// A handle on one node of a YamlTree; copies are cheap, and it lives no longer than its tree.
class YamlNode {
 public:
  YamlNode() = default;  // refers to no node until assigned
  YamlNode(const YamlTree& tree, std::size_t index) : tree_(&tree), index_(index) {}

  YamlKind kind() const;
  const YAML::Mark& mark() const;
  std::string_view scalar() const;  // the text of a scalar; empty for other kinds
  ScalarTag tag() const;            // of a scalar
  std::size_t size() const;         // items of a sequence, pairs of a mapping, else 0
  YamlNode item(std::size_t index) const;
  YamlNode key(std::size_t pair) const;
  YamlNode value(std::size_t pair) const;
  // The same node: an alias is the node its anchor names, never a copy of it.
  bool is_same_node(const YamlNode& other) const { return tree_ == other.tree_ && index_ == other.index_; }

 private:
  const YamlTree* tree_ = nullptr;
  std::size_t index_ = 0;
};

class YamlTree {
 public:
  struct Node {
    YamlKind kind = YamlKind::null;
    ScalarTag tag = ScalarTag::other;
    YAML::Mark mark;
    // A scalar's text is text_[first, first + count); a sequence's items and a mapping's keys
    // and values (alternating) are items_[first, first + count).
    std::size_t first = 0;
    std::size_t count = 0;
  };

  bool has_document() const { return !nodes_.empty(); }
  YamlNode root() const { return YamlNode(*this, root_); }  // only when has_document()

 private:
  friend class YamlNode;
  friend class YamlTreeBuilder;
  std::vector<Node> nodes_;
  std::vector<std::size_t> items_;
  std::string text_;
  std::size_t root_ = 0;
};

// Reads the first document of yaml_text; a tree without a document when the text holds none.
// Fails with the parser's message and position ("invalid YAML at line L, column C: ..."), when
// a second document begins, and when the parser does not end where the text does (yaml-cpp
// 0.7 makes endless empty documents of a stray "," outside flow collections).
Result<YamlTree> read_first_yaml_document(std::string_view yaml_text);

// " at line L, column C" (both counted from 1), or "" for a node without a position.
std::string yaml_position(const YAML::Mark& mark);

}  // namespace loftwise::parser
