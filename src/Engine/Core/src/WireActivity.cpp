/*
 * Maps activity reports from running plans back to module instances and pushes them as pin
 * activity changes. beginGeneration numbers the processors of a new plan by their position in
 * m_instanceIds, and collect uses the id in a report as an index into that list. The generation
 * count ties a report to the numbering it was made with, so beginGeneration has to run before
 * reports of the new plan can be accepted.
 */
#include "Engine/WireActivity.h"

namespace Vesk::Engine {

namespace {
/// The next count of a sequence that wraps and never yields 0 from -1.
std::int32_t advance(std::int32_t value) noexcept
{
    // Adding as unsigned avoids signed overflow: 2147483647 steps to -2147483648. The step from -1
    // goes to 1 because setEnabled uses 0 for the disabled state.
    return value == -1 ? 1 : static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1u);
}
} // namespace

WireActivityFeedback::WireActivityFeedback()
    : m_switch(std::make_shared<WireActivitySwitch>()), m_queue(std::make_shared<WireActivityTransferQueue>())
{
}

void WireActivityFeedback::setEnabled(bool enabled) noexcept
{
    if (enabled) {
        // The count survives a disable, so enabling again stores a different non-zero state than
        // before. Separate load and store make this unsuited to concurrent callers.
        auto const count = advance(m_switch->enableCount.load(std::memory_order_relaxed));
        m_switch->enableCount.store(count, std::memory_order_relaxed);
        m_switch->state.store(count, std::memory_order_relaxed);
    } else {
        m_switch->state.store(0, std::memory_order_relaxed);
    }
}

std::map<Processor const*, std::int32_t>
WireActivityFeedback::beginGeneration(std::vector<Instance> const& instances)
{
    m_generation = advance(m_generation);
    m_instanceIds.clear();
    std::map<Processor const*, std::int32_t> ids;
    for (auto const& [instanceId, processor] : instances) {
        // A null processor gets no id but still takes a position: {a, P}, {b, null}, {c, Q} gives
        // P 0 and Q 2. A processor listed twice keeps its first position.
        if (processor != nullptr) {
            ids.try_emplace(processor, static_cast<std::int32_t>(m_instanceIds.size()));
        }
        m_instanceIds.emplace_back(instanceId);
    }
    return ids;
}

void WireActivityFeedback::renameInstances(std::map<std::string, std::string> const& idMap)
{
    // Names change in place, so the positions already handed out stay valid. Each name is looked
    // up once, which lets a map swap two names.
    for (auto& instanceId : m_instanceIds) {
        if (auto const it = idMap.find(instanceId); it != idMap.end()) {
            instanceId = it->second;
        }
    }
}

void WireActivityFeedback::collect(FindModule const& findModule, ChangeCollectionWritable& changes)
{
    m_queue->consume_all([&](WireActivityReport const& report) {
        if (report.generation != m_generation) {
            return; // from a plan that has been replaced
        }
        // A negative id becomes a large unsigned number, -1 for instance 4294967295, and fails the
        // same bound check as one past the end.
        auto const position = static_cast<std::uint32_t>(report.wireActivityId);
        if (position >= m_instanceIds.size()) {
            return;
        }
        auto const& instanceId = m_instanceIds[position];
        Module const* module = findModule(instanceId);
        if (module == nullptr) {
            return;
        }
        push(changes, PinActivityChanged{instanceId, report.activeOutputPins, report.activeSignals, module});
    });
}

} // namespace Vesk::Engine
