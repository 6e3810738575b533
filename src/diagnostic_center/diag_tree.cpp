#include "diagnostic_center/diag_tree.h"

#include <algorithm>
#include <mutex>

#include "diagnostic_center/center_logger.h"

namespace diag_tree {

DiagTree::DiagTree(const diagnostic_center::EventConfigMap& config) : config_(config) {}

// Only the links are cut; the nodes themselves are freed with nodes_.
DiagTree::~DiagTree() {
  // Parent and child links hold each other strongly; cut them so the nodes
  // of a tree that still has failures are freed.
  for (auto& entry : nodes_) {
    entry.second->parent.reset();
    entry.second->children.clear();
  }
}

// Passes when the child came at most sub_time_dis_ms after its parent. With root 1 000 000 000 ns
// and child 1 250 000 000 ns, diff is 250 ms, so a limit of 200 fails and 300 passes. A child
// earlier than its parent gives a negative diff, which passes for any non-negative limit.
bool DiagTree::CheckTimeStamp(const int64_t& root_time_ns, const int64_t& sub_time_ns,
                              int64_t sub_time_dis_ms) {
  RCLCPP_INFO(diagnostic_center::CenterLogger(),
              "root time tp : %ld, sub time tp : %ld, sub time dis : %ld ms",
              static_cast<long>(root_time_ns), static_cast<long>(sub_time_ns),
              static_cast<long>(sub_time_dis_ms));
  // Stamps are int32 seconds plus nanoseconds, so the difference fits int64.
  const int64_t diff_ms = (sub_time_ns - root_time_ns) / 1000000;
  return sub_time_dis_ms >= diff_ms;
}

// True when node is candidate itself or one of its ancestors. Linking node under candidate would
// then close a ring.
bool DiagTree::IsAncestorOrSelf(const TreeNode* node, const TreeNode* candidate) {
  for (const TreeNode* walk = candidate; walk != nullptr; walk = walk->parent.get()) {
    if (walk == node) return true;
  }
  return false;
}

// Callers link only nodes without a parent, so no old parent needs detaching. Each node is then
// either a root or a child.
void DiagTree::Link(const NodePtr& child, const NodePtr& parent) {
  roots_.erase(child);
  parent->children.insert(child);
  child->parent = parent;
}

// Keeps the current failures as a forest. Push adds a failure, or refreshes an existing one, and
// links it under its configured cause when that cause is current and the time gap fits. Remove
// takes a failure out and makes its children roots. dependents_ lists, per cause key, every
// non-root failure configured with that cause, so a cause arriving later can adopt them. Changes
// hold tree_mutex_ exclusively and the getters hold it shared. Both callbacks run while the lock
// is held.
void DiagTree::Push(NodeInfo info, const Callback& push_cb) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  const uint32_t key = diagnostic_center::ConfigKey(info.event_id);
  NodePtr node;
  auto found = nodes_.find(key);
  if (found != nodes_.end()) {
    node = found->second;
    // A repeat only moves latest_time_ns; first_time_ns and push_cb stay those of the first
    // report.
    node->latest_time_ns = info.time_ns;
  } else {
    auto config = config_.find(key);
    // An event with no configuration is dropped without a callback.
    if (config == config_.end()) return;
    node = std::make_shared<TreeNode>();
    node->first_time_ns = info.time_ns;
    node->latest_time_ns = info.time_ns;
    node->config = config->second;
    nodes_.emplace(key, node);
    if (node->config.root_cause != node->config.event_id)
      dependents_[diagnostic_center::ConfigKey(node->config.root_cause)].push_back(node);
    NodeInfo created{node->first_time_ns, node->config.event_id};
    push_cb(created);
  }

  // Own link.
  if (node->config.root_cause == node->config.event_id) {
    roots_.insert(node);
  } else if (!node->parent) {
    NodePtr parent;
    auto cause = nodes_.find(diagnostic_center::ConfigKey(node->config.root_cause));
    if (cause != nodes_.end()) parent = cause->second;
    if (parent && !IsAncestorOrSelf(node.get(), parent.get()) &&
        CheckTimeStamp(parent->latest_time_ns, node->latest_time_ns,
                       node->config.root_cause_time_dis)) {
      Link(node, parent);
    } else {
      roots_.insert(node);
    }
  }

  // Adoption of unlinked dependents: the current failures configured with
  // this one as their cause.
  auto waiting = dependents_.find(key);
  if (waiting != dependents_.end()) {
    for (const NodePtr& candidate : waiting->second) {
      // Matching the key alone is not enough: the configured cause must equal this event id
      // exactly.
      if (candidate == node || candidate->parent ||
          candidate->config.root_cause != node->config.event_id) {
        continue;
      }
      // A dependent that is this node's ancestor would close a ring.
      if (IsAncestorOrSelf(candidate.get(), node.get())) continue;
      if (CheckTimeStamp(node->latest_time_ns, candidate->latest_time_ns,
                         candidate->config.root_cause_time_dis)) {
        Link(candidate, node);
      }
    }
  }
  RCLCPP_INFO(diagnostic_center::CenterLogger(), "nodes_.size() : %ld, roots_.size() : %ld",
              static_cast<long>(nodes_.size()), static_cast<long>(roots_.size()));
}

void DiagTree::Remove(int32_t event_id, const Callback& remove_cb) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  auto found = nodes_.find(diagnostic_center::ConfigKey(event_id));
  // An unknown id does nothing, and remove_cb is not called.
  if (found == nodes_.end()) return;
  NodePtr node = found->second;
  NodeInfo removed{node->first_time_ns, node->config.event_id};
  // Called before the tree changes, so the callback sees this node's first time and id.
  remove_cb(removed);

  nodes_.erase(found);
  if (node->config.root_cause != node->config.event_id) {
    auto waiting = dependents_.find(diagnostic_center::ConfigKey(node->config.root_cause));
    if (waiting != dependents_.end()) {
      auto& list = waiting->second;
      // Every non-root-config node was listed here when it was created, so the find locates it.
      list.erase(std::find(list.begin(), list.end(), node));
      if (list.empty()) dependents_.erase(waiting);
    }
  }
  if (node->parent) {
    node->parent->children.erase(node);
  } else {
    roots_.erase(node);
  }
  node->parent.reset();
  // Orphans become roots. They relink on their own next Push, or when their cause is pushed again
  // and adopts them.
  for (const NodePtr& child : node->children) {
    child->parent.reset();
    roots_.insert(child);
  }
  node->children.clear();
  RCLCPP_INFO(diagnostic_center::CenterLogger(), "nodes_.size() : %ld, roots_.size() : %ld",
              static_cast<long>(nodes_.size()), static_cast<long>(roots_.size()));
}

std::vector<int32_t> DiagTree::GetCurFailureIds() const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  std::vector<int32_t> ids;
  ids.reserve(nodes_.size());
  // Ids come in nodes_'s iteration order.
  for (const auto& entry : nodes_) ids.push_back(entry.second->config.event_id);
  return ids;
}

std::vector<int32_t> DiagTree::GetRootIds() const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  std::vector<int32_t> ids;
  ids.reserve(roots_.size());
  for (const NodePtr& root : roots_) ids.push_back(root->config.event_id);
  return ids;
}

std::vector<DiagTree::NodeInfo> DiagTree::GetNodeInfos() const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  std::vector<NodeInfo> infos;
  infos.reserve(nodes_.size());
  for (const auto& entry : nodes_) {
    infos.push_back(NodeInfo{entry.second->first_time_ns, entry.second->config.event_id});
  }
  return infos;
}

// nullopt covers both an unknown id and a root.
std::optional<int32_t> DiagTree::ParentOf(int32_t event_id) const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  auto found = nodes_.find(diagnostic_center::ConfigKey(event_id));
  if (found == nodes_.end() || !found->second->parent) return std::nullopt;
  return found->second->parent->config.event_id;
}

}  // namespace diag_tree
