#ifndef DIAGNOSTIC_CENTER_DIAG_TREE_H_
#define DIAGNOSTIC_CENTER_DIAG_TREE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "diagnostic_center/event_config.h"

namespace diag_tree {

// The current failures as a forest. A failure hangs under the current
// failure of its configured root-cause event when its latest raise lies no
// more than its window after that failure's latest raise (or before it);
// every other failure is a root. Links are tried at each raise of either
// side; clearing a failure turns its direct children into roots.
//
// A link that would make a failure its own ancestor is not made, so every
// current failure is a root or hangs below one.
//
// Thread safety: writers (Push, Remove) take the tree lock exclusively for
// the whole operation, callbacks included; readers take it shared and copy.
// Callbacks must not call back into the tree.
class DiagTree {
 public:
  struct NodeInfo {
    int64_t time_ns = 0;  // first raise of a node, or the raise handed to Push
    int32_t event_id = 0;
  };
  using Callback = std::function<void(NodeInfo&)>;

  struct TreeNode {
    int64_t first_time_ns = 0;
    int64_t latest_time_ns = 0;
    diagnostic_center::EventConfig config;
    std::shared_ptr<TreeNode> parent;
    std::set<std::shared_ptr<TreeNode>> children;
  };

  // Nodes take their configuration from `config` (the process-wide table by
  // default), which must outlive the tree and not change.
  explicit DiagTree(
      const diagnostic_center::EventConfigMap& config = diagnostic_center::event_config_map);
  ~DiagTree();
  DiagTree(const DiagTree&) = delete;
  DiagTree& operator=(const DiagTree&) = delete;

  // A raise. A new node calls push_cb once (under the lock, before linking);
  // a raise of a current failure only refreshes its latest time. Either way
  // the node's own link and the adoption of its dependents are retried.
  // Ids without configuration are ignored.
  void Push(NodeInfo info, const Callback& push_cb);

  // A clear. Calls remove_cb once, before anything changes, when the id is
  // current; an id that is not current changes nothing.
  void Remove(int32_t event_id, const Callback& remove_cb);

  // The root-cause time test: sub may be at most sub_time_dis_ms whole
  // milliseconds (truncated) after root; an earlier sub always passes.
  static bool CheckTimeStamp(const int64_t& root_time_ns, const int64_t& sub_time_ns,
                             int64_t sub_time_dis_ms);

  // Ids of all current failures, in the map's order.
  std::vector<int32_t> GetCurFailureIds() const;

  // Ids of the current roots, in the roots' set order.
  std::vector<int32_t> GetRootIds() const;

  // {first raise, id} of every current failure, in the map's order.
  std::vector<NodeInfo> GetNodeInfos() const;

  // Id of the failure that `event_id` hangs under; empty for a root or an
  // id that is not current.
  std::optional<int32_t> ParentOf(int32_t event_id) const;

 private:
  using NodePtr = std::shared_ptr<TreeNode>;

  // True when `node` is `candidate` or one of candidate's ancestors.
  static bool IsAncestorOrSelf(const TreeNode* node, const TreeNode* candidate);
  void Link(const NodePtr& child, const NodePtr& parent);

  const diagnostic_center::EventConfigMap& config_;
  mutable std::shared_mutex tree_mutex_;
  std::unordered_map<uint32_t, NodePtr> nodes_;
  // Current failures by the key of their configured cause (failures that
  // are their own cause are left out), so a raise finds its dependents
  // without a pass over every failure.
  std::unordered_map<uint32_t, std::vector<NodePtr>> dependents_;
  std::set<NodePtr> roots_;
};

}  // namespace diag_tree

#endif  // DIAGNOSTIC_CENTER_DIAG_TREE_H_
