#include "kd/app/system.hpp"

#include <memory>

namespace kd::app {

namespace {
// Conditions are shared so that composed ones keep their own evaluation ticks.
std::shared_ptr<Condition> share(Condition c) { return std::make_shared<Condition>(std::move(c)); }
}  // namespace

Condition not_(Condition c) {
  auto inner = share(std::move(c));
  return Condition("not(" + inner->name() + ")",
                   [inner](ConditionContext& ctx) { return !inner->evaluate(ctx.world); });
}

Condition and_(Condition a, Condition b) {
  auto l = share(std::move(a)), r = share(std::move(b));
  return Condition("and(" + l->name() + ", " + r->name() + ")",
                   [l, r](ConditionContext& ctx) { return l->evaluate(ctx.world) && r->evaluate(ctx.world); });
}

Condition or_(Condition a, Condition b) {
  auto l = share(std::move(a)), r = share(std::move(b));
  return Condition("or(" + l->name() + ", " + r->name() + ")",
                   [l, r](ConditionContext& ctx) { return l->evaluate(ctx.world) || r->evaluate(ctx.world); });
}

SystemConfig system(std::string name, SystemFn fn) {
  KD_ASSERT(static_cast<bool>(fn), "system {} has no function", name);
  SystemConfig c;
  c.name = std::move(name);
  c.fn = std::move(fn);
  return c;
}

SystemConfig apply_deferred(std::string name) {
  SystemConfig c;
  c.name = std::move(name);
  c.is_apply_deferred = true;
  return c;
}

std::vector<SetConfig> chain(std::vector<SystemSet> sets) {
  std::vector<SetConfig> out;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SetConfig c = configure(sets[i]);
    if (i + 1 < sets.size()) c.runs_before.push_back(sets[i + 1]);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kd::app
