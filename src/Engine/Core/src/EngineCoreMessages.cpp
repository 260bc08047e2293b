/*
 * Takes the UI's requests about parameters, their MIDI-CC and host-automation mappings, MIDI learn
 * and zone audition, and passes them on to the graph, the host or the audio side. A new parameter
 * value goes either to the host or into the m_guiEvents ring, and m_unsentParameterValues marks
 * that some value still waits for room there. A mapping request is turned into a graph edit for
 * editGraph, and updateGraph(false) must follow before the request is complete. The learn handlers
 * share m_midiLearnTarget, whose changes are announced through m_changes.
 */
#include "EngineCoreImplementation.h"

namespace Vesk::Engine {

namespace {

/// A copy of the current graph with its wires and mappings, then `change`.
template <typename Change>
auto makeMappingEdit(Change change)
{
    // The closure owns `change`, so the edit can run after this function has returned. `change` is
    // visited last, when the old mappings are back in the copy: an unmap needs the mapping it
    // removes to be there already.
    return [change = std::move(change)](ModuleGraph::GraphChangeVisitor& visitor) {
        visitor(GraphEditAPI::CopyGraph);
        visitor(GraphEditAPI::ReapplyWires);
        visitor(GraphEditAPI::ReapplyCCMappings);
        visitor(GraphEditAPI::ReapplySignalMappings);
        visitor(GraphEditAPI::ReapplyHostAutomation);
        change(visitor);
    };
}

auto makeOnParameterMidiMappingMessageEdit(ParameterMappingKey key, std::uint8_t cc)
{
    // The key moves into the closure, so the edit doesn't depend on the strings of the message
    // that caused it.
    return makeMappingEdit(
        [key = std::move(key), cc](auto& visitor) { visitor(GraphEditAPI::MapMidiCc, key, cc); });
}

auto makeOnRemoveParameterMidiMappingMessageEdit(ParameterMappingKey key)
{
    return makeMappingEdit([key = std::move(key)](auto& visitor) { visitor(GraphEditAPI::UnmapMidiCc, key); });
}

auto makeOnHostAutomationMappingMessageEdit(ParameterMappingKey key, std::uint16_t index)
{
    return makeMappingEdit(
        [key = std::move(key), index](auto& visitor) { visitor(GraphEditAPI::MapHostAutomation, key, index); });
}

auto makeOnRemoveHostAutomationMappingMessageEdit(ParameterMappingKey key)
{
    return makeMappingEdit(
        [key = std::move(key)](auto& visitor) { visitor(GraphEditAPI::UnmapHostAutomation, key); });
}

} // namespace

// ---- parameters -----------------------------------------------------------------------

void EngineCore::Implementation::onParameterMessage(std::string const& instanceId, std::string const& parameterId,
                                                    InputValue const& value)
{
    ParameterMappingKey const key(instanceId, parameterId);
    // A message can name a parameter that the current graph doesn't have; it is then ignored.
    BaseParameter* parameter = m_graph.parameterForId(key);
    if (parameter == nullptr) {
        return;
    }
    // A value of the wrong kind or out of range throws here, before anything has been sent or
    // queued. The result is empty only when no parameter kind was matched.
    auto const checked = checkParameterMessage(*parameter, value);
    if (!checked) {
        return;
    }
    if (!m_identity.isStandalone) {
        if (auto const index = m_graph.getHostParameterIndexForParameter(key)) {
            // The host records it and sends it back as automation.
            m_hostAutomation->changeParameter(*index, checked->normalised);
            return;
        }
    }
    // Until a block has applied it, the parameter's value is this one.
    bool const waiting = parameter->queued && parameter->queued->ticket == GuiEventTickets::unsent;
    // While an earlier value waits, no push is tried, even if the ring has room again. For
    // example, 0.2 finds the ring full and is stored as unsent; 0.5 then replaces it, and only 0.5
    // reaches the ring later.
    if (!waiting && m_guiEvents.push(GUIEvent{parameter, checked->audioValue})) {
        queueParameterValue(*parameter, checked->audioValue, m_guiEventTickets.sent());
        return;
    }
    // The ring is full (no block ran for a while), or an earlier value of
    // the parameter waits for room: this one replaces it, and the timer
    // sends it once blocks have made room.
    queueParameterValue(*parameter, checked->audioValue, GuiEventTickets::unsent);
    // Without this flag sendUnsentParameterValues returns at once, and the stored value would stay
    // behind.
    m_unsentParameterValues = true;
}

void EngineCore::Implementation::sendUnsentParameterValues()
{
    if (!m_unsentParameterValues) {
        return;
    }
    // Each call walks the index from its start. Values sent by an earlier call no longer carry the
    // unsent ticket, so they are passed over and not sent twice.
    for (auto const& entry : m_graph.parameterIndex.left) {
        BaseParameter& parameter = *entry.second;
        if (parameter.queued && parameter.queued->ticket == GuiEventTickets::unsent) {
            if (!m_guiEvents.push(GUIEvent{&parameter, parameter.queued->value})) {
                return; // still full: the next timer step goes on
            }
            // The ticket changes only after a successful push; a value that found no room keeps
            // `unsent` and is tried again.
            parameter.queued->ticket = m_guiEventTickets.sent();
        }
    }
    // Reached only when the walk met no full ring, so nothing is left waiting. The early return
    // above leaves the flag set.
    m_unsentParameterValues = false;
}

void EngineCore::Implementation::onParameterGesture(std::string const& instanceId, std::string const& parameterId,
                                                    bool begin) const
{
    ParameterMappingKey const key(instanceId, parameterId);
    if (m_graph.parameterForId(key) == nullptr) {
        return;
    }
    // Only a parameter mapped to a host slot has a gesture to report; for others the call does
    // nothing.
    if (auto const index = m_graph.getHostParameterIndexForParameter(key)) {
        if (begin) {
            m_hostAutomation->beginChangeGesture(*index);
        } else {
            m_hostAutomation->endChangeGesture(*index);
        }
    }
}

// ---- MIDI-CC mapping and MIDI learn ---------------------------------------------------

bool EngineCore::Implementation::disarmMidiLearn()
{
    // The result tells the caller whether a target was armed, so that it can skip a graph update
    // when nothing changed. Listeners are told only about a real change, with a message that
    // carries no target.
    if (!m_midiLearnTarget) {
        return false;
    }
    m_midiLearnTarget.reset();
    push(*m_changes, MidiLearnTargetChanged{});
    return true;
}

void EngineCore::Implementation::onParameterMidiMappingMessage(std::string const& instanceId,
                                                               std::string const& parameterId, std::uint8_t cc)
{
    editGraph(makeOnParameterMidiMappingMessageEdit(ParameterMappingKey(instanceId, parameterId), cc));
    // This ends learning for whatever parameter was armed, not just the one mapped here. It comes
    // before updateGraph so that a single update takes up both the new mapping and the end of
    // learning.
    disarmMidiLearn();
    updateGraph(false);
}

void EngineCore::Implementation::onRemoveParameterMidiMappingMessage(std::string const& instanceId,
                                                                     std::string const& parameterId)
{
    // An armed learn target stays armed when a mapping is removed.
    editGraph(makeOnRemoveParameterMidiMappingMessageEdit(ParameterMappingKey(instanceId, parameterId)));
    updateGraph(false);
}

void EngineCore::Implementation::onArmMidiLearnMessage(std::string const& instanceId, std::string const& parameterId)
{
    // An unknown parameter is refused before the target is touched, so one armed earlier remains
    // armed.
    if (ModuleGraphAccess::findInputParameter(m_graph, instanceId, parameterId) == nullptr) {
        return;
    }
    // Arming a second parameter simply replaces the first; listeners get the new target without a
    // disarm message in between.
    m_midiLearnTarget = ParameterMappingKey(instanceId, parameterId);
    push(*m_changes, MidiLearnTargetChanged{m_midiLearnTarget});
    updateGraph(false); // with the learning CC processor
}

void EngineCore::Implementation::onDisarmMidiLearnMessage()
{
    if (disarmMidiLearn()) {
        updateGraph(false);
    }
}

void EngineCore::Implementation::onMIDILearnCompleted(std::uint8_t cc)
{
    if (!m_midiLearnTarget) {
        return; // arrived after disarming
    }
    // This has to be a copy: disarmMidiLearn resets the optional, and a reference into it would
    // dangle when the mapping is made below.
    ParameterMappingKey const key = *m_midiLearnTarget;
    disarmMidiLearn();
    // The handler calls disarmMidiLearn again, which finds no target and sends no second notice.
    // Its updateGraph also serves the disarming above.
    onParameterMidiMappingMessage(key.instanceId, key.itemId, cc);
}

// ---- host automation ------------------------------------------------------------------

void EngineCore::Implementation::onAssignHostParameterMessage(std::string const& instanceId,
                                                              std::string const& parameterId, std::uint16_t index)
{
    // The swap re-announces the host parameters.
    editGraph(makeOnHostAutomationMappingMessageEdit(ParameterMappingKey(instanceId, parameterId), index));
    updateGraph(false);
}

void EngineCore::Implementation::onRemoveHostParameterMessage(std::string const& instanceId,
                                                              std::string const& parameterId)
{
    editGraph(makeOnRemoveHostAutomationMappingMessageEdit(ParameterMappingKey(instanceId, parameterId)));
    updateGraph(false);
}

void EngineCore::Implementation::onRenameHostParameterMessage(std::uint16_t index, std::string const& name)
{
    // The parameter mapped to the slot is passed along because an empty `name` falls back to that
    // parameter's own name.
    m_hostParameterNames.rename(*m_hostAutomation, *m_changes, index, name,
                                m_graph.getParameterForHostParameterIndex(index));
}

void EngineCore::Implementation::reindexHostAutomation() const
{
    HostParameterNaming::MappedSlots mapped;
    for (auto const& [index, key] : m_graph.hostAutomation.left) {
        // A key whose parameter isn't found is entered as null, and announce skips it.
        mapped.emplace(index, m_graph.parameterForId(key));
    }
    m_hostParameterNames.announce(*m_hostAutomation, mapped);
}

// ---- zone audition --------------------------------------------------------------------

void EngineCore::Implementation::onZonePreviewStart(std::string const& instanceId, std::string const& zoneId,
                                                    std::string const& sessionId, bool loop)
{
    m_zonePreview.start(instanceId, zoneId, sessionId, loop ? ZonePreviewMode::loop : ZonePreviewMode::zone);
}

void EngineCore::Implementation::onZonePreviewStop(std::string const& instanceId, std::string const& sessionId)
{
    m_zonePreview.stop(instanceId, sessionId);
}

void EngineCore::Implementation::stopZonePreview()
{
    // The host's stop is passed on only while a preview is active, so calling this at other times
    // has no effect.
    if (m_zonePreview.isActive()) {
        m_zonePreview.stopFromHost();
    }
}

} // namespace Vesk::Engine
