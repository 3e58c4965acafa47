#include "kd/app/schedule.hpp"

#include <algorithm>
#include <optional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "kd/log.hpp"

namespace kd::app {

namespace {
constexpr kd::log::Target log{"kd_app::schedule"};

std::size_t find_label(const std::vector<ScheduleLabel>& labels, const ScheduleLabel& l) {
  auto it = std::find(labels.begin(), labels.end(), l);
  KD_ASSERT(it != labels.end(), "schedule {} is not in the main schedule order", l.name);
  return static_cast<std::size_t>(it - labels.begin());
}
}  // namespace

void MainScheduleOrder::insert_after(const ScheduleLabel& after, ScheduleLabel label) {
  const std::size_t i = find_label(labels, after);
  labels.insert(labels.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(label));
}

void MainScheduleOrder::insert_before(const ScheduleLabel& before, ScheduleLabel label) {
  const std::size_t i = find_label(labels, before);
  labels.insert(labels.begin() + static_cast<std::ptrdiff_t>(i), std::move(label));
}

void MainScheduleOrder::insert_startup_after(const ScheduleLabel& after, ScheduleLabel label) {
  const std::size_t i = find_label(startup_labels, after);
  startup_labels.insert(startup_labels.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(label));
}

struct Schedule::Impl {
  struct Node {
    SystemConfig config;
    SystemState state;
    std::vector<std::string> membership;  // own name, its sets and their ancestors
  };
  struct SetInfo {
    std::vector<std::string> parents;
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::vector<Condition> conditions;
  };

  ScheduleLabel label;
  std::vector<Node> nodes;
  std::unordered_map<std::string, SetInfo> sets;
  std::vector<std::size_t> order;
  bool dirty = true;

  void collect_ancestors(const std::string& set, std::vector<std::string>& out,
                         std::unordered_set<std::string>& seen) const {
    if (!seen.insert(set).second) return;
    out.push_back(set);
    auto it = sets.find(set);
    if (it == sets.end()) return;
    for (const auto& p : it->second.parents) collect_ancestors(p, out, seen);
  }

  void compute_order() {
    const std::size_t n = nodes.size();
    std::unordered_map<std::string, std::vector<std::size_t>> members;
    for (std::size_t i = 0; i < n; ++i) {
      Node& node = nodes[i];
      node.membership.clear();
      std::unordered_set<std::string> seen;
      collect_ancestors(node.config.name, node.membership, seen);
      for (const auto& s : node.config.in_sets) collect_ancestors(s.name, node.membership, seen);
      for (const auto& m : node.membership) members[m].push_back(i);
    }
    // A constraint naming nothing in this schedule is a typo or a system added to
    // another schedule; ignoring it would silently drop the order it asks for.
    auto require_known = [&](const std::string& who, const char* relation, const std::string& target) {
      KD_ASSERT(members.count(target) != 0 || sets.count(target) != 0,
                "{} in schedule {} is ordered {} {}, which is no system or set of that schedule", who,
                label.name, relation, target);
    };
    for (const Node& node : nodes) {
      for (const auto& s : node.config.runs_before) require_known(node.config.name, "before", s.name);
      for (const auto& s : node.config.runs_after) require_known(node.config.name, "after", s.name);
    }
    for (const auto& [name, info] : sets) {
      for (const auto& b : info.before) require_known("set " + name, "before", b);
      for (const auto& a : info.after) require_known("set " + name, "after", a);
    }
    std::vector<std::vector<std::size_t>> edges(n);
    std::vector<std::size_t> indegree(n, 0);
    auto link = [&](std::size_t from, std::size_t to) {
      edges[from].push_back(to);
      ++indegree[to];
    };
    // Set order as "x before y" pairs. A set without systems (a render step no
    // plugin uses) passes its order on: with A before B before C and B empty, A's
    // systems still run before C's.
    std::unordered_map<std::string, std::vector<std::string>> succ, pred;
    for (const auto& [name, info] : sets) {
      for (const auto& b : info.before) {
        succ[name].push_back(b);
        pred[b].push_back(name);
      }
      for (const auto& a : info.after) {
        succ[a].push_back(name);
        pred[name].push_back(a);
      }
    }
    auto reach = [&](const std::string& start, std::unordered_map<std::string, std::vector<std::string>>& adj) {
      std::vector<std::string> out, stack{start};
      std::unordered_set<std::string> visited{start};
      while (!stack.empty()) {
        std::string set = std::move(stack.back());
        stack.pop_back();
        if (members.count(set) == 0)
          for (const auto& next : adj[set])
            if (visited.insert(next).second) stack.push_back(next);
        out.push_back(std::move(set));
      }
      return out;
    };
    auto link_sets = [&](const std::vector<std::size_t>& from, const std::string& to_set) {
      for (const auto& target : reach(to_set, succ)) {
        auto it = members.find(target);
        if (it == members.end()) continue;
        for (std::size_t a : from)
          for (std::size_t b : it->second) link(a, b);
      }
    };
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& s : nodes[i].config.runs_before) link_sets({i}, s.name);
      for (const auto& s : nodes[i].config.runs_after)
        for (const auto& source : reach(s.name, pred)) {
          auto it = members.find(source);
          if (it == members.end()) continue;
          for (std::size_t b : it->second) link(b, i);
        }
    }
    for (const auto& [name, after] : succ) {
      auto it = members.find(name);
      if (it == members.end()) continue;  // an empty set's order is carried by its neighbours
      for (const auto& b : after) link_sets(it->second, b);
    }
    // Kahn's algorithm, smallest insertion index first, so unconstrained systems
    // keep the order they were added in.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < n; ++i)
      if (indegree[i] == 0) ready.push(i);
    order.clear();
    while (!ready.empty()) {
      const std::size_t i = ready.top();
      ready.pop();
      order.push_back(i);
      for (std::size_t j : edges[i])
        if (--indegree[j] == 0) ready.push(j);
    }
    if (order.size() != n) {
      std::string names;
      for (std::size_t i = 0; i < n; ++i) {
        if (indegree[i] == 0) continue;
        if (!names.empty()) names += ", ";
        names += nodes[i].config.name;
      }
      KD_ASSERT(false, "schedule {} has an ordering cycle among: {}", label.name, names);
    }
    dirty = false;
  }

  static bool evaluate_all(std::vector<Condition>& conditions, const World& world) {
    bool all = true;
    for (auto& c : conditions) all = c.evaluate(world) && all;  // evaluate every one: each keeps its tick
    return all;
  }

  void run(World& world, const World* main_world) {
    if (dirty) compute_order();
    // Non-zero when this schedule runs inside a system of another one.
    const Tick outer_writer = world.exchange_writer_tick(0);
    Commands commands(&world);
    std::unordered_map<std::string, bool> set_results;
    for (std::size_t i : order) {
      Node& node = nodes[i];
      if (node.config.is_apply_deferred) {
        commands.apply(world);
        continue;
      }
      bool run_it = true;
      for (std::size_t m = 1; m < node.membership.size(); ++m) {
        const std::string& set = node.membership[m];
        auto it = sets.find(set);
        if (it == sets.end() || it->second.conditions.empty()) continue;
        auto [res, inserted] = set_results.try_emplace(set, false);
        if (inserted) res->second = evaluate_all(it->second.conditions, world);
        run_it = run_it && res->second;
      }
      run_it = evaluate_all(node.config.conditions, world) && run_it;
      if (!run_it) continue;
      const Tick this_run = world.next_tick();
      SystemContext ctx(world, commands, node.state, this_run, main_world);
      log.trace("run {} in {}", node.config.name, label.name);
      // The system's writes carry its own start tick, so its next run (which
      // looks for changes after that tick) does not take them for news.
      world.exchange_writer_tick(this_run);
      node.config.fn(ctx);
      world.exchange_writer_tick(0);
      node.state.last_run = this_run;
      if (main_world != nullptr) node.state.last_run_main = main_world->change_tick();
    }
    commands.apply(world);
    // The enclosing system's later writes must look newer than anything the
    // systems here saw, or they would miss them; a fresh tick does that.
    if (outer_writer != 0) world.exchange_writer_tick(world.next_tick());
  }
};

Schedule::Schedule(ScheduleLabel label) : impl_(std::make_unique<Impl>()) { impl_->label = std::move(label); }
Schedule::Schedule(Schedule&&) noexcept = default;
Schedule& Schedule::operator=(Schedule&&) noexcept = default;
Schedule::~Schedule() = default;

const ScheduleLabel& Schedule::label() const { return impl_->label; }

void Schedule::add_system(SystemConfig config) {
  Impl::Node node;
  node.state.name = config.name;
  node.config = std::move(config);
  impl_->nodes.push_back(std::move(node));
  impl_->dirty = true;
}

void Schedule::configure_set(SetConfig config) {
  auto& info = impl_->sets[config.set.name];
  for (auto& p : config.parents) info.parents.push_back(std::move(p.name));
  for (auto& b : config.runs_before) info.before.push_back(std::move(b.name));
  for (auto& a : config.runs_after) info.after.push_back(std::move(a.name));
  for (auto& c : config.conditions) info.conditions.push_back(std::move(c));
  impl_->dirty = true;
}

std::size_t Schedule::system_count() const { return impl_->nodes.size(); }

std::vector<std::string> Schedule::ordered_names() {
  if (impl_->dirty) impl_->compute_order();
  std::vector<std::string> out;
  for (std::size_t i : impl_->order) out.push_back(impl_->nodes[i].config.name);
  return out;
}

void Schedule::run(World& world, const World* main_world) { impl_->run(world, main_world); }

}  // namespace kd::app
