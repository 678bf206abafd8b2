#include "feed/yaml_tree.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <optional>
#include <sstream>
#include <utility>

namespace loftwise::parser {

YamlKind YamlNode::kind() const { return tree_->nodes_[index_].kind; }

const YAML::Mark& YamlNode::mark() const { return tree_->nodes_[index_].mark; }

std::string_view YamlNode::scalar() const {
  const YamlTree::Node& node = tree_->nodes_[index_];
  if (node.kind != YamlKind::scalar) return {};
  return std::string_view(tree_->text_).substr(node.first, node.count);
}

ScalarTag YamlNode::tag() const { return tree_->nodes_[index_].tag; }

std::size_t YamlNode::size() const {
  const YamlTree::Node& node = tree_->nodes_[index_];
  switch (node.kind) {
    case YamlKind::sequence: return node.count;
    case YamlKind::mapping: return node.count / 2;
    default: return 0;
  }
}

YamlNode YamlNode::item(std::size_t index) const { return YamlNode(*tree_, tree_->items_[tree_->nodes_[index_].first + index]); }

YamlNode YamlNode::key(std::size_t pair) const { return item(2 * pair); }

YamlNode YamlNode::value(std::size_t pair) const { return item(2 * pair + 1); }

std::string yaml_position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// Builds the tree from the parser's events. Every event is counted, in every document: yaml-cpp
// 0.7 never finishes some malformed texts (a "," outside any flow collection at the start of a
// document or after a block sequence: ",", ",a", "- a\n,") and emits empty documents without
// end, so reading stops once there are more events than any document of that length can hold.
// Only the first document is built; of a second one only its first node's position is kept,
// while the parser still runs to the end so that a text that fails to parse or never ends is
// reported as that, whichever document it happens in.
class YamlTreeBuilder final : public YAML::EventHandler {
 public:
  struct EventLimitExceeded {
    YAML::Mark mark;
  };

  YamlTreeBuilder(YamlTree& tree, std::size_t event_limit) : tree_(tree), event_limit_(event_limit) {}

  const std::optional<YAML::Mark>& second_document_mark() const { return second_document_mark_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    count(mark);
    ++documents_;
  }
  void OnDocumentEnd() override { count(last_mark_); }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    count(mark);
    if (!building_node_at(mark)) return;
    add_to_parent(add_node(YamlKind::null, ScalarTag::other, mark, anchor));
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    count(mark);
    if (!building_node_at(mark)) return;
    // The parser refuses an alias whose anchor it has not seen, so the node is always there.
    if (anchor < anchored_nodes_.size() && anchored_nodes_[anchor]) {
      add_to_parent(*anchored_nodes_[anchor]);
    } else {
      add_to_parent(add_node(YamlKind::null, ScalarTag::other, mark, YAML::NullAnchor));
    }
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    count(mark);
    if (!building_node_at(mark)) return;
    ScalarTag scalar_tag = tag == "?" ? ScalarTag::plain : tag == "tag:yaml.org,2002:int" ? ScalarTag::integer : ScalarTag::other;
    std::size_t index = add_node(YamlKind::scalar, scalar_tag, mark, anchor);
    YamlTree::Node& node = tree_.nodes_[index];
    node.first = tree_.text_.size();
    node.count = value.size();
    tree_.text_ += value;
    add_to_parent(index);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    start_collection(YamlKind::sequence, mark, anchor);
  }
  void OnSequenceEnd() override { end_collection(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    start_collection(YamlKind::mapping, mark, anchor);
  }
  void OnMapEnd() override { end_collection(); }

 private:
  struct OpenCollection {
    std::size_t node;
    std::size_t first_pending_item;
  };

  void count(const YAML::Mark& mark) {
    last_mark_ = mark;
    if (++events_ > event_limit_) throw EventLimitExceeded{mark};
  }

  bool building() const { return documents_ == 1; }

  // Whether the node starting at mark belongs to the tree; the first node after that is
  // where the second document begins.
  bool building_node_at(const YAML::Mark& mark) {
    if (building()) return true;
    if (!second_document_mark_) second_document_mark_ = mark;
    return false;
  }

  std::size_t add_node(YamlKind kind, ScalarTag tag, const YAML::Mark& mark, YAML::anchor_t anchor) {
    std::size_t index = tree_.nodes_.size();
    tree_.nodes_.push_back(YamlTree::Node{kind, tag, mark, 0, 0});
    // Registered before a collection's items are read: yaml-cpp lets them name the
    // collection itself ("&a [*a]").
    if (anchor != YAML::NullAnchor) {
      if (anchored_nodes_.size() <= anchor) anchored_nodes_.resize(anchor + 1);
      anchored_nodes_[anchor] = index;
    }
    return index;
  }

  // A finished node joins the collection open around it, or is the document's root.
  void add_to_parent(std::size_t index) {
    if (open_.empty()) {
      tree_.root_ = index;
    } else {
      pending_items_.push_back(index);
    }
  }

  void start_collection(YamlKind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    count(mark);
    if (!building_node_at(mark)) return;
    open_.push_back(OpenCollection{add_node(kind, ScalarTag::other, mark, anchor), pending_items_.size()});
  }

  // Items pile up on one stack while nested collections are open; a closed collection takes
  // its own off the top, so that each one's items lie together in the tree.
  void end_collection() {
    count(last_mark_);
    if (!building() || open_.empty()) return;
    OpenCollection collection = open_.back();
    open_.pop_back();
    YamlTree::Node& node = tree_.nodes_[collection.node];
    node.first = tree_.items_.size();
    node.count = pending_items_.size() - collection.first_pending_item;
    tree_.items_.insert(tree_.items_.end(), pending_items_.begin() + static_cast<std::ptrdiff_t>(collection.first_pending_item),
                        pending_items_.end());
    pending_items_.resize(collection.first_pending_item);
    add_to_parent(collection.node);
  }

  YamlTree& tree_;
  std::size_t event_limit_;
  std::size_t events_ = 0;
  YAML::Mark last_mark_ = YAML::Mark::null_mark();
  std::size_t documents_ = 0;
  std::optional<YAML::Mark> second_document_mark_;
  std::vector<std::optional<std::size_t>> anchored_nodes_;
  std::vector<OpenCollection> open_;
  std::vector<std::size_t> pending_items_;
};

Result<YamlTree> read_first_yaml_document(std::string_view yaml_text) {
  YamlTree tree;
  // An event takes at least one character, and a few at most share one.
  YamlTreeBuilder builder(tree, 4 * yaml_text.size() + 16);
  std::istringstream stream{std::string(yaml_text)};
  try {
    YAML::Parser parser(stream);
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YamlTreeBuilder::EventLimitExceeded& exceeded) {
    return fail("invalid YAML" + yaml_position(exceeded.mark) + ": the document does not end where its text does");
  } catch (const YAML::Exception& error) {
    return fail("invalid YAML" + yaml_position(error.mark) + ": " + error.msg);
  }
  if (const auto& second = builder.second_document_mark()) {
    return fail("more than one YAML document: a second one begins" + yaml_position(*second));
  }
  return tree;
}

}  // namespace loftwise::parser
