#pragma once

// The engine core's side of wire-activity feedback: the UI's switch, the
// numbering that ties a plan's nodes to module instances, the generation
// that discards reports of replaced plans, and the step that turns reports
// into records for the UI. Message thread only (the switch and the ring are
// shared with the plans).

#include "Engine/RealtimeNotifications.h"
#include "Engine/Records.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::Engine {

class Module;
class Processor;

class WireActivityFeedback {
public:
    /// An instance id with the processor its module currently has (may be null).
    using Instance = std::pair<std::string_view, Processor const*>;
    /// The module an instance id names in the current graph, or null.
    using FindModule = std::function<Module const*(std::string_view instanceId)>;

    WireActivityFeedback();

    /// On: the switch-on count advances (from -1 to 1, skipping 0) and becomes
    /// the state; off: the state becomes 0.
    void setEnabled(bool enabled) noexcept;

    /// Starts the numbering of a newly built plan: a new generation, and the
    /// instances (in instance-id order) as the list reports point into.
    /// Returns each processor's report id; instances sharing a processor
    /// keep the first one's id.
    std::map<Processor const*, std::int32_t> beginGeneration(std::vector<Instance> const& instances);

    /// Follows a renaming of instances (old id to new id).
    void renameInstances(std::map<std::string, std::string> const& idMap);

    /// Records `PinActivityChanged` for every report in the ring of the
    /// current generation whose instance the graph still holds.
    void collect(FindModule const& findModule, ChangeCollectionWritable& changes);

    std::shared_ptr<WireActivitySwitch> const& activitySwitch() const noexcept { return m_switch; }
    std::shared_ptr<WireActivityTransferQueue> const& queue() const noexcept { return m_queue; }
    std::int32_t generation() const noexcept { return m_generation; }
    std::vector<std::string> const& instanceIds() const noexcept { return m_instanceIds; }

private:
    std::shared_ptr<WireActivitySwitch> m_switch;
    std::shared_ptr<WireActivityTransferQueue> m_queue;
    std::int32_t m_generation = 0;
    std::vector<std::string> m_instanceIds;
};

} // namespace Vesk::Engine
