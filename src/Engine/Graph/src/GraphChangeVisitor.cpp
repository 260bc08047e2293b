#include "Engine/GraphChangeVisitor.h"

#include "Engine/ModuleGraphAccess.h"
#include "GraphIndexing.h"

#include "Engine/InstrumentLimits.h"
#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/graph/topological_sort.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Vesk::Engine {

namespace {

template <typename Record>
void pushError(ErrorCollectionWritable* errors, Record&& record)
{
    if (errors != nullptr) {
        push(*errors, std::forward<Record>(record));
    }
}

BaseProperty* findProperty(Properties const& list, std::string_view id)
{
    for (auto const& item : list) {
        if (item->id == id) {
            return item.get();
        }
    }
    return nullptr;
}

// The value a stored description hands to its item.

ParameterValue_T storedValue(ParameterDescription const& description)
{
    return std::visit(
        []<typename D>(D const& d) -> ParameterValue_T {
            if constexpr (std::is_same_v<D, BooleanParameterDescriptor>) {
                return d.value;
            } else if constexpr (std::is_same_v<D, EnumParameterDescriptor>) {
                return static_cast<unsigned int>(d.value);
            } else if constexpr (std::is_same_v<D, FloatParameterDescriptor>) {
                return d.value;
            } else {
                return static_cast<int>(d.value);
            }
        },
        description);
}

/// The value a stored property description hands to its item; moved out of
/// a description the caller gives up, so that a text is not copied.
template <typename Description>
    requires std::is_same_v<std::remove_cvref_t<Description>, PropertyDescription>
PropertyValue storedValue(Description&& description)
{
    return std::visit(
        []<typename D>(D&& d) -> PropertyValue {
            using T = std::remove_cvref_t<D>;
            if constexpr (std::is_same_v<T, EnumPropertyDescriptor>) {
                return static_cast<unsigned int>(d.value);
            } else if constexpr (std::is_same_v<T, JSONPropertyDescriptor>) {
                return JSONString{std::forward<D>(d).value};
            } else {
                return std::forward<D>(d).value;
            }
        },
        std::forward<Description>(description));
}

ObservableValue_T storedValue(ObservableDescription const& description)
{
    return std::visit(
        []<typename D>(D const& d) -> ObservableValue_T {
            if constexpr (std::is_same_v<D, MidiStateObservableDescriptor>) {
                std::vector<std::uint8_t> bytes(128, 0);
                for (auto const& [note, velocity] : d.value) {
                    auto const n = static_cast<std::int8_t>(note); // stored as signed 8-bit
                    if (n >= 0) {
                        bytes[static_cast<std::size_t>(n)] = velocity;
                    }
                }
                return bytes;
            } else {
                return d.value;
            }
        },
        description);
}

std::string const& observableIdOf(ObservableDescription const& description)
{
    return std::visit([](auto const& d) -> std::string const& { return d.observableID; }, description);
}

/// Same alternative and equal value; floats compare as numbers, so NaN never equals.
bool sameValue(ParameterValue_T const& a, ParameterValue_T const& b)
{
    if (a.index() != b.index()) {
        return false;
    }
    return std::visit(
        [&b]<typename T>(T const& x) {
            T const& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, DenormalisedValue<float>> || std::is_same_v<T, NormalisedValue>) {
                return x.value == y.value;
            } else {
                return x == y;
            }
        },
        a);
}

template <typename T>
InvalidParameterData<T> invalidData(std::string const& instanceId, BaseParameter const& parameter, T const& value)
{
    return {instanceId, parameter.id, value, &parameter};
}

bool hasPin(std::vector<ModulePin> const& pins, std::string const& id, ModulePinType type)
{
    return std::any_of(pins.begin(), pins.end(), [&](ModulePin const& p) { return p.id == id && p.type == type; });
}

std::string describeKey(MappingKey const& key)
{
    return "(" + key.instanceId + ", " + key.itemId + ")";
}

/// What a text took from a budget: what its value holds of the instrument's
/// limits once its property has it, and what passes while the property
/// changes, which the caller gives back afterwards.
struct TakenText {
    std::size_t held = 0;
    std::size_t passing = 0;
};

/// Takes from the budget what a load charges for a text before its property
/// gets it (Engine::textCharge), and what passes while its property changes:
/// the copy its change handler reads and, for a JSON text, the document the
/// handler parses. Within a load the stored document of a JSON text is charged
/// with the whole stored document instead (`withDocument` false); `held`
/// includes it either way.
TakenText takeText(std::string_view text, bool json, bool withDocument, BuildBudget& budget,
                   BuildSubject const& subject)
{
    if (text.empty()) {
        return {};
    }
    // A text that is not JSON is refused by its property, and holds nothing.
    std::size_t const document = json ? Json::documentSize(text).value_or(0) : 0;
    TakenText const taken{textCharge(text.size(), document), document + text.size()};
    budget.take((withDocument ? taken.held : taken.held - document) + taken.passing, subject,
                "its text of " + std::to_string(text.size()) + " bytes");
    return taken;
}

/// What a load charges for the value a property was made with (no load or
/// edit gave it one): its text as takeText counts it.
std::size_t heldByInitialValue(BaseProperty const& property)
{
    BuildBudget measure(std::numeric_limits<std::size_t>::max());
    return std::visit(
        [&]<typename V>(V const& value) -> std::size_t {
            if constexpr (std::is_same_v<V, JSONString>) {
                return takeText(value.value, true, true, measure, {}).held;
            } else if constexpr (std::is_same_v<V, std::string>) {
                return takeText(value, false, true, measure, {}).held;
            } else {
                return 0;
            }
        },
        property.value());
}

TakenText takeStoredText(PropertyDescription const& description, BuildBudget& budget, BuildSubject const& subject)
{
    return std::visit(
        [&]<typename D>(D const& d) -> TakenText {
            if constexpr (std::is_same_v<D, JSONPropertyDescriptor> || std::is_same_v<D, StringPropertyDescriptor>) {
                return takeText(d.value, std::is_same_v<D, JSONPropertyDescriptor>, false, budget, subject);
            } else {
                return {};
            }
        },
        description);
}

/// Restores the properties from `descriptor`; a non-const one gives up its
/// stored values, which move into the properties. Each text is taken from the
/// load's budget before its property gets it (outside a load, from one that
/// only measures), and each property keeps what its value holds.
template <typename Descriptor>
void restoreProperties(Descriptor& descriptor, Properties const& properties, EngineContext const& context)
{
    auto& stored = descriptor.properties;
    BuildBudget measure(std::numeric_limits<std::size_t>::max());
    EngineContext measured = context;
    if (measured.buildBudget == nullptr) {
        measured.buildBudget = &measure;
    }
    auto& budget = *measured.buildBudget;
    for (auto const& property : properties) {
        auto const it = std::find_if(stored.begin(), stored.end(),
                                     [&](auto const& d) { return propertyIdFromDescriptor(d) == property->id; });
        if (it == stored.end()) {
            pushError(context.errors, MissingPropertyData{descriptor.instanceID, property->id, property.get()});
            continue;
        }
        auto const before = budget.used();
        auto const taken = takeStoredText(*it, budget, {property->id, descriptor.instanceID, descriptor.moduleID});
        auto const document = taken.held + taken.passing - (budget.used() - before);
        // Silent: the module is never described while its values are restored.
        PropertyChangeContext const change{measured, descriptor.instanceID, property.get(),
                                           [&descriptor] { return descriptor; }, true};
        property->changeProperty(storedValue(std::move(*it)), change);
        budget.give(taken.passing);
        property->held = document + (budget.used() - before);
        property->passing = taken.passing;
    }
    for (auto const& description : descriptor.properties) {
        auto const id = propertyIdFromDescriptor(description);
        if (findProperty(properties, id) == nullptr) {
            pushError(context.errors, UnknownPropertyData{descriptor.instanceID, id});
        }
    }
}

} // namespace

namespace detail {

void updateModulePropertiesFromInstanceDescriptor(ModuleInstanceDescriptor const& descriptor,
                                                  Properties const& properties, EngineContext const& context)
{
    restoreProperties(descriptor, properties, context);
}

ValuesHeld heldByValues(ModuleGraph const& graph, BaseProperty const* except)
{
    ValuesHeld values;
    for (auto const& slot : graph.slots) {
        for (auto const& property : slot->module->getProperties()) {
            if (property.get() != except) {
                values.held += property->held ? *property->held : heldByInitialValue(*property);
                values.passing = std::max(values.passing, property->passing);
            }
        }
    }
    return values;
}

void updateModuleParametersFromInstanceDescriptor(ModuleInstanceDescriptor const& descriptor,
                                                  Parameters const& parameters, ErrorCollectionWritable* errors)
{
    auto const& stored = descriptor.parameters;
    for (auto const& parameter : parameters) {
        auto const it = std::find_if(stored.begin(), stored.end(),
                                     [&](auto const& d) { return parameterIdFromDescriptor(d) == parameter->id; });
        if (it == stored.end()) {
            pushError(errors, MissingParameterData{descriptor.instanceID, parameter->id, parameter.get()});
            continue;
        }
        auto const value = storedValue(*it);
        if (sameValue(value, parameter->value())) { // value() throws for an undefined kind
            continue;
        }
        try {
            setParameterValue(*parameter, value);
        } catch (std::invalid_argument const&) {
            std::visit(
                [&]<typename T>(T const& v) {
                    if constexpr (!std::is_same_v<T, NormalisedValue>) {
                        pushError(errors, invalidData(descriptor.instanceID, *parameter, v));
                    }
                },
                value);
        }
    }
    for (auto const& description : descriptor.parameters) {
        auto const& id = parameterIdFromDescriptor(description);
        bool const known = std::any_of(parameters.begin(), parameters.end(),
                                       [&id](auto const& p) { return p->id == id; });
        if (!known) {
            pushError(errors, UnknownParameterData{descriptor.instanceID, id});
        }
    }
}

} // namespace detail

// ---- construction --------------------------------------------------------------------

ModuleGraph::GraphChangeVisitor::GraphChangeVisitor(ModuleGraph& graph, CreateFunction createFunction,
                                                    MigrateFunction migrateFunction, EngineContext const& context)
    : createFunction(createFunction), migrateFunction(migrateFunction), graph(graph), context(context)
{
}

ModuleGraph::GraphChangeVisitor::~GraphChangeVisitor() = default;

void ModuleGraph::GraphChangeVisitor::placeSlot(std::shared_ptr<ModuleSlot> const& slot)
{
    auto const [it, inserted] = newGraph.slots.insert(slot);
    if (!inserted && it->get() != slot.get()) {
        throw std::invalid_argument("InstanceID " + slot->instanceID + " is used by multiple vertices");
    }
    addInstanceToIndex(*slot);
    newGraph.adjacency.vertexFor(slot.get());
    graphChanged = true;
    instancesChanged = true;
}

void ModuleGraph::GraphChangeVisitor::addInstanceToIndex(ModuleSlot const& slot)
{
    detail::indexModuleItems(newGraph, slot.instanceID, *slot.module);
}

void ModuleGraph::GraphChangeVisitor::updateInstanceIndex(ModuleSlot const& slot)
{
    auto eraseInstance = [&slot](auto& index) {
        for (auto it = index.left.begin(); it != index.left.end();) {
            it = it->first.instanceId == slot.instanceID ? index.left.erase(it) : std::next(it);
        }
    };
    eraseInstance(newGraph.parameterIndex);
    eraseInstance(newGraph.signalIndex);
    eraseInstance(newGraph.observableIndex);
    for (auto const& parameter : slot.module->getParameters()) {
        newGraph.parameterIndex.insert({ParameterMappingKey(slot.instanceID, parameter->id), parameter.get()});
    }
    for (auto const& signal : slot.module->getParameterControlSignals()) {
        newGraph.signalIndex.insert({ParameterControlSignalMappingKey(slot.instanceID, signal->id), signal.get()});
    }
    for (auto const& observable : slot.module->getObservables()) {
        newGraph.observableIndex.insert({ObservableMappingKey(slot.instanceID, observable->id), observable.get()});
    }
}

// ---- instance commands ---------------------------------------------------------------

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::CopyGraph_tag const&)
{
    if (&newGraph != &graph) {
        newGraph.slots = graph.slots;
    }
    auto const& current = graph.adjacency.connections;
    for (std::size_t v = 0; v < boost::num_vertices(current); ++v) {
        newGraph.adjacency.vertexFor(current[v]);
    }
    newGraph.propertyIndex = graph.propertyIndex;
    newGraph.parameterIndex = graph.parameterIndex;
    newGraph.signalIndex = graph.signalIndex;
    newGraph.observableIndex = graph.observableIndex;
    graphChanged = false;
    instancesChanged = false;
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::Use_tag const&, std::string const& instanceId)
{
    auto const it = graph.slots.find(instanceId);
    if (it == graph.slots.end()) {
        throw std::runtime_error("Can't use instanceId, because it did not exist id=" + instanceId);
    }
    placeSlot(*it);
}

std::string ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::Create_tag const&,
                                                        std::string const& instanceId, std::string const& moduleId,
                                                        Annotation const& vertexAnnotation)
{
    auto module = createFunction(moduleId, ModuleVersionTag{});
    if (!module) {
        return {};
    }
    auto slot = std::make_shared<ModuleSlot>(ModuleSlot{instanceId, std::move(module), vertexAnnotation, std::nullopt});
    placeSlot(slot);
    return instanceId;
}

std::string ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::Restore_tag const&,
                                                        ModuleInstanceDescriptor const& descriptor,
                                                        Annotation const& vertexAnnotation)
{
    auto module = createFunction(descriptor.moduleID, ModuleVersionTag{descriptor.moduleVersion});
    if (!module) {
        return {};
    }
    return restoreMigrated(std::move(module), migrateFunction(descriptor.moduleID, descriptor), vertexAnnotation);
}

std::string ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::Restore_tag const&,
                                                        ModuleInstanceDescriptor&& descriptor,
                                                        Annotation const& vertexAnnotation)
{
    auto module = createFunction(descriptor.moduleID, ModuleVersionTag{descriptor.moduleVersion});
    if (!module) {
        return {};
    }
    auto migrated = migrateFunction(descriptor.moduleID, descriptor);
    descriptor.properties = {};
    return restoreMigrated(std::move(module), std::move(migrated), vertexAnnotation);
}

std::string ModuleGraph::GraphChangeVisitor::restoreMigrated(std::unique_ptr<Module> module,
                                                            ModuleInstanceDescriptor migrated,
                                                            Annotation const& vertexAnnotation)
{
    // The migrated copy is this restore's own: its property values move into the module.
    restoreProperties(migrated, module->getProperties(), context);
    detail::updateModuleParametersFromInstanceDescriptor(migrated, module->getParameters(), context.errors);

    auto const& stored = migrated.observables;
    for (auto const& observable : module->getObservables()) {
        auto const it = std::find_if(stored.begin(), stored.end(),
                                     [&](auto const& d) { return observableIdOf(d) == observable->id; });
        if (it == stored.end()) {
            pushError(context.errors, MissingObservableData{migrated.instanceID, observable->id, observable.get()});
            continue;
        }
        try {
            setObservableValue(*observable, storedValue(*it));
        } catch (std::invalid_argument const& e) {
            // A stored value of another kind: the observable keeps its value.
            VESK_LOG_ERROR << "Can't restore observable " << observable->id << " of " << migrated.instanceID << ": "
                           << e.what();
        }
    }
    for (auto const& description : migrated.observables) {
        auto const& id = observableIdOf(description);
        auto const& observables = module->getObservables();
        if (std::none_of(observables.begin(), observables.end(), [&id](auto const& o) { return o->id == id; })) {
            pushError(context.errors, UnknownObservableData{migrated.instanceID, id});
        }
    }

    auto slot = std::make_shared<ModuleSlot>(
        ModuleSlot{migrated.instanceID, std::move(module), vertexAnnotation, migrated.annotation});
    placeSlot(slot);
    return migrated.instanceID;
}

std::string ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::CreateFromPreset_tag const&,
                                                        std::string const& instanceId, std::string const& moduleId,
                                                        ModulePresetDescriptor const& preset,
                                                        Annotation const& vertexAnnotation,
                                                        Annotation const& instanceAnnotation)
{
    auto module = createFunction(moduleId, ModuleVersionTag{preset.moduleVersion});
    if (!module) {
        return {};
    }
    auto slot =
        std::make_shared<ModuleSlot>(ModuleSlot{instanceId, std::move(module), vertexAnnotation, instanceAnnotation});
    auto descriptor = ModuleGraphAccess::getModuleInstanceDescriptor(*slot);
    if (descriptor.moduleID != preset.moduleID) {
        throw std::invalid_argument("Mismatching moduleID");
    }
    descriptor.moduleVersion = preset.moduleVersion;
    descriptor.parameters = preset.parameters;
    descriptor.properties = preset.properties;
    detail::updateModulePropertiesFromInstanceDescriptor(descriptor, slot->module->getProperties(), context);
    detail::updateModuleParametersFromInstanceDescriptor(descriptor, slot->module->getParameters(), context.errors);
    placeSlot(slot);
    return instanceId;
}

// ---- annotations and properties ------------------------------------------------------

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::SetVertexAnnotation_tag const&,
                                                 std::string const& instanceId, Annotation const& annotation)
{
    if (auto* slot = newGraph.findInstanceForId(instanceId)) {
        slot->vertexAnnotation = annotation;
        graphChanged = true;
    }
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::SetInstanceAnnotation_tag const&,
                                                 std::string const& instanceId, Annotation const& annotation)
{
    if (auto* slot = newGraph.findInstanceForId(instanceId)) {
        slot->instanceAnnotation = annotation;
        if (context.changes != nullptr) {
            push(*context.changes, ModuleDescriptorChanged{ModuleGraphAccess::getModuleInstanceDescriptor(*slot)});
        }
    }
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::SetProperty_tag const&, PropertyMappingKey const& key,
                                                 PropertyValue const& value)
{
    auto* slot = newGraph.findInstanceForId(key.instanceId);
    if (slot == nullptr) {
        return;
    }
    if (auto* property = findProperty(slot->module->getProperties(), key.itemId)) {
        // The instrument after the edit must load again: its values, with
        // what the rest of the stored instrument takes and what passes while
        // the largest of them is loaded, within what one load may hold.
        auto const others = detail::heldByValues(newGraph, property);
        BuildBudget budget(context.loadLimit,
                           others.held + newGraph.slots.size() * InstrumentLimits::moduleReserveBytes);
        EngineContext edit = context;
        edit.buildBudget = &budget;
        PropertyChangeContext const change{edit, key.instanceId, property,
                                           [slot] { return ModuleGraphAccess::getModuleInstanceDescriptor(*slot); },
                                           false};
        try {
            auto const before = budget.used();
            auto const moduleId = slot->module->moduleId();
            BuildSubject const subject{property->id, key.instanceId, moduleId};
            TakenText taken;
            if (auto const* text = std::get_if<JSONString>(&value)) {
                taken = takeText(text->value, true, true, budget, subject);
            } else if (auto const* string = std::get_if<std::string>(&value)) {
                taken = takeText(*string, false, true, budget, subject);
            }
            auto const passing = std::max(taken.passing, others.passing);
            budget.take(passing - taken.passing, subject, "its value beside another value as that loads");
            // A handler that refuses the value keeps the one it had, and what that holds.
            if (property->changeProperty(value, change) || !property->held) {
                budget.give(passing);
                property->held = budget.used() - before;
                property->passing = taken.passing;
            }
            hostAutomationChanged = true;
        } catch (BuildTooLarge const& e) {
            // Refused before the property took the value: the instrument stays as it was.
            VESK_LOG_ERROR << "Edit refused: " << e.what();
            pushError(context.errors, GraphError{e.what()});
        } catch (std::exception const& e) {
            VESK_LOG_ERROR << "internal program error: " << e.what();
        }
    }
    updateInstanceIndex(*slot);
}

// ---- wires -----------------------------------------------------------------------------

bool ModuleGraph::GraphChangeVisitor::checkWireValidity(ModuleSlot const* source, ModuleSlot const* drain,
                                                        std::string const& sourcePin, std::string const& drainPin,
                                                        ModulePinType type) const
{
    if (!hasPin(source->module->getOutputs(), sourcePin, type)) {
        VESK_LOG_ERROR << "source pin ID not found or doesn't match type!";
        return false;
    }
    if (!hasPin(drain->module->getInputs(), drainPin, type)) {
        VESK_LOG_ERROR << "drain pin ID not found or doesn't match type!";
        return false;
    }
    return true;
}

bool ModuleGraph::GraphChangeVisitor::checkSignalValidity(ModuleSlot const* source, ModuleSlot const* drain,
                                                          std::string const& signalId,
                                                          std::string const& parameterId) const
{
    if (detail::findModuleSignal(*source->module, signalId) == nullptr) {
        VESK_LOG_ERROR << "source pin ID not found or doesn't match type!";
        return false;
    }
    if (detail::findModuleParameter(*drain->module, parameterId) == nullptr) {
        VESK_LOG_ERROR << "drain pin ID not found or doesn't match type!";
        return false;
    }
    return true;
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::Wire_tag const&, std::string const& sourceInstance,
                                                 std::string const& drainInstance, std::string const& sourcePin,
                                                 std::string const& drainPin, ModulePinType type)
{
    auto const* source = newGraph.findInstanceForId(sourceInstance);
    if (source == nullptr) {
        VESK_LOG_ERROR << "source instanceId not found!";
        return;
    }
    auto const* drain = newGraph.findInstanceForId(drainInstance);
    if (drain == nullptr) {
        VESK_LOG_ERROR << "drain instanceId not found!";
        return;
    }
    if (!checkWireValidity(source, drain, sourcePin, drainPin, type)) {
        VESK_LOG_ERROR << "Wire not valid - pin doesn't exist or wrong type";
        return;
    }
    newGraph.adjacency.addConnection(source, drain, sourcePin, drainPin, type);
    graphChanged = true;
}

std::pair<ModuleSlot const*, ModuleSlot const*> ModuleGraph::GraphChangeVisitor::slotsAtPositions(
    Adjacency::Edge edge) const
{
    auto const& current = graph.adjacency.connections;
    auto const& edited = newGraph.adjacency.connections;
    auto const n = boost::num_vertices(edited);
    auto const s = boost::source(edge, current);
    auto const d = boost::target(edge, current);
    return {s < n ? edited[s] : nullptr, d < n ? edited[d] : nullptr};
}

void ModuleGraph::GraphChangeVisitor::carryOverWires(bool signalWires)
{
    auto const& current = graph.adjacency.connections;
    for (auto [e, end] = boost::edges(current); e != end; ++e) {
        auto const& wire = current[*e];
        if ((wire.type == ModulePinType::Signal) != signalWires) {
            continue;
        }
        auto const [source, drain] = slotsAtPositions(*e);
        if (source == nullptr || drain == nullptr) {
            VESK_LOG_INFO << "Wire no longer valid - vertex doesn't exist";
            graphChanged = true;
            continue;
        }
        bool const valid = signalWires ? checkSignalValidity(source, drain, wire.sourcePin, wire.drainPin)
                                       : checkWireValidity(source, drain, wire.sourcePin, wire.drainPin, wire.type);
        if (valid) {
            newGraph.adjacency.addConnection(source, drain, wire.sourcePin, wire.drainPin, wire.type);
        } else {
            VESK_LOG_INFO << "Wire no longer valid - pin doesn't exist or wrong type";
            graphChanged = true;
        }
    }
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::ReapplyWires_tag const&)
{
    carryOverWires(false);
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::ReapplySignalMappings_tag const&)
{
    newGraph.signalConnections = graph.signalConnections;
    carryOverWires(true);
}

// ---- mapping tables ------------------------------------------------------------------

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::ReapplyCCMappings_tag const&)
{
    newGraph.ccMappings = graph.ccMappings;
    std::erase_if(newGraph.ccMappings, [this](auto const& entry) {
        auto const* slot = newGraph.findInstanceForId(entry.first.instanceId);
        return slot == nullptr || detail::findModuleParameter(*slot->module, entry.first.itemId) == nullptr;
    });
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::ReapplyHostAutomation_tag const&)
{
    newGraph.hostAutomation = graph.hostAutomation;
    auto& byKey = newGraph.hostAutomation.right;
    for (auto it = byKey.begin(); it != byKey.end();) {
        auto const* slot = newGraph.findInstanceForId(it->first.instanceId);
        if (slot == nullptr) {
            hostAutomationChanged = true;
            it = byKey.erase(it);
        } else if (detail::findModuleParameter(*slot->module, it->first.itemId) == nullptr) {
            it = byKey.erase(it);
        } else {
            ++it;
        }
    }
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::ConnectSignal_tag const&,
                                                 ParameterControlSignalMappingKey const& signal,
                                                 ParameterMappingKey const& parameter)
{
    auto const* signalSlot = newGraph.findInstanceForId(signal.instanceId);
    if (signalSlot == nullptr) {
        VESK_LOG_ERROR << "No instance for signal!";
        return;
    }
    auto const* parameterSlot = newGraph.findInstanceForId(parameter.instanceId);
    if (parameterSlot == nullptr) {
        VESK_LOG_ERROR << "No instance for slot!";
        return;
    }
    auto const* controlSignal = detail::findModuleSignal(*signalSlot->module, signal.itemId);
    if (controlSignal == nullptr) {
        VESK_LOG_ERROR << "No signal for id!";
        return;
    }
    auto const* driven = detail::findModuleParameter(*parameterSlot->module, parameter.itemId);
    if (driven == nullptr) {
        VESK_LOG_ERROR << "No slot for id!";
        return;
    }
    if (controlSignal->type != driven->type) {
        VESK_LOG_ERROR << "Signal/slot type mismatch";
        return;
    }
    newGraph.signalConnections.insert({signal, parameter}); // refused when the parameter is already driven
    newGraph.adjacency.addConnection(signalSlot, parameterSlot, signal.itemId, parameter.itemId,
                                     ModulePinType::Signal);
    graphChanged = true;
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::MapMidiCc_tag const&, ParameterMappingKey const& key,
                                                 unsigned char cc)
{
    if (!newGraph.parameterIndex.left.count(key)) {
        VESK_LOG_ERROR << "Parameter for CC mapping does not exist!";
        return;
    }
    newGraph.ccMappings.emplace(key, cc); // a mapped parameter keeps its number
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::UnmapMidiCc_tag const&, ParameterMappingKey const& key)
{
    newGraph.ccMappings.erase(key);
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::MapHostAutomation_tag const&,
                                                 ParameterMappingKey const& key, unsigned short index)
{
    if (index >= hostParameterCount) {
        VESK_LOG_ERROR << "Invalid host parameter index: " << index;
        return;
    }
    if (!newGraph.parameterIndex.left.count(key)) {
        VESK_LOG_ERROR << "Parameter for host automation mapping does not exist!";
        return;
    }
    VESK_LOG_INFO << "Mapping Host Automation #" << index << " to parameter " << describeKey(key);

    auto& table = newGraph.hostAutomation;
    auto const a = table.left.find(index);
    auto const b = table.right.find(key);
    bool const indexUsed = a != table.left.end();
    bool const keyMapped = b != table.right.end();
    if (indexUsed && keyMapped && a->second == key) {
        VESK_LOG_INFO << "Mapping already exists!";
        return;
    }
    if (indexUsed && keyMapped) {
        VESK_LOG_WARN << "Host automation #" << index << " is already mapped to parameter " << describeKey(a->second)
                      << "; and parameter " << describeKey(key) << " is already mapped to Host Automation #"
                      << b->second << ". Both exisitng entries will be overwritten.";
    } else if (indexUsed) {
        VESK_LOG_WARN << "Host automation #" << index << " is already mapped to parameter " << describeKey(a->second)
                      << ". Remapping to " << describeKey(key) << ".";
    } else if (keyMapped) {
        VESK_LOG_WARN << "Parameter " << describeKey(key) << " is already mapped to Host Automation #" << b->second
                      << ". Remapping to Host Automation #" << index;
    }
    if (indexUsed) {
        table.left.erase(a);
    }
    if (keyMapped) {
        table.right.erase(key);
    }
    table.insert({index, key});
    hostAutomationChanged = true;
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::UnmapHostAutomation_tag const&,
                                                 ParameterMappingKey const& key)
{
    if (newGraph.hostAutomation.right.erase(key) > 0) {
        hostAutomationChanged = true;
        return;
    }
    VESK_LOG_WARN << "removeHostAutomation called on a parameter which is not mapped to any host automation. "
                     "InstanceID: "
                  << key.instanceId << "; parameterID: " << key.itemId;
}

// ---- verification ----------------------------------------------------------------------

void ModuleGraph::GraphChangeVisitor::verifyGraph() const
{
    auto const& wires = newGraph.adjacency.connections;
    for (auto [e, end] = boost::edges(wires); e != end; ++e) {
        if (wires[*e].type == ModulePinType::Signal) {
            continue;
        }
        auto const* source = wires[boost::source(*e, wires)];
        auto const* drain = wires[boost::target(*e, wires)];
        if (!ModuleAccess::modulesAreCompatible(source->module->moduleCategory(), drain->module->moduleCategory())) {
            throw std::invalid_argument("Incompatible modules. Source: " + source->instanceID +
                                        "; Drain: " + drain->instanceID);
        }
    }
    std::vector<std::size_t> order;
    order.reserve(boost::num_vertices(wires));
    try {
        boost::topological_sort(wires, std::back_inserter(order));
    } catch (boost::not_a_dag const&) {
        VESK_LOG_ERROR << "The graph must be a DAG.";
        throw std::invalid_argument("Invalid module graph. Need help? Contact our support team");
    }
}

void ModuleGraph::GraphChangeVisitor::verifySignals()
{
    auto& adjacency = newGraph.adjacency;
    adjacency.buildValidConnectionsGraph();

    auto holds = [&](ParameterControlSignalMappingKey const& s, ParameterMappingKey const& p) {
        auto const* signalSlot = newGraph.findInstanceForId(s.instanceId);
        auto const* parameterSlot = newGraph.findInstanceForId(p.instanceId);
        if (signalSlot == nullptr || parameterSlot == nullptr ||
            parameterSlot->module->moduleCategory() == ModuleCategory::AudioOutput) {
            return false;
        }
        auto const* signal = detail::findModuleSignal(*signalSlot->module, s.itemId);
        auto const* parameter = detail::findModuleParameter(*parameterSlot->module, p.itemId);
        if (signal == nullptr || parameter == nullptr || signal->type != parameter->type) {
            return false;
        }
        auto const vertex = adjacency.vertexForSlot.find(signalSlot);
        if (vertex == adjacency.vertexForSlot.end()) {
            return false;
        }
        for (auto [e, end] = boost::out_edges(vertex->second, adjacency.validConnections); e != end; ++e) {
            if (adjacency.connections[boost::target(*e, adjacency.validConnections)] == parameterSlot) {
                return true;
            }
        }
        return false;
    };

    std::vector<ParameterMappingKey> dropped;
    for (auto const& [s, p] : newGraph.signalConnections.left) {
        if (!holds(s, p)) {
            dropped.push_back(p);
        }
    }
    for (auto const& p : dropped) {
        newGraph.signalConnections.right.erase(p);
    }
}

// ---- swap --------------------------------------------------------------------------------

void ModuleGraph::GraphChangeVisitor::swapGraph()
{
    bool const ccChanged = newGraph.ccMappings != graph.ccMappings;
    bool const hostChanged = hostAutomationChanged ||
                             !std::equal(newGraph.hostAutomation.left.begin(), newGraph.hostAutomation.left.end(),
                                         graph.hostAutomation.left.begin(), graph.hostAutomation.left.end(),
                                         [](auto const& a, auto const& b) {
                                             return a.first == b.first && a.second == b.second;
                                         });
    graphChanged = graphChanged ||
                   !std::equal(newGraph.signalConnections.left.begin(), newGraph.signalConnections.left.end(),
                               graph.signalConnections.left.begin(), graph.signalConnections.left.end(),
                               [](auto const& a, auto const& b) { return a.first == b.first && a.second == b.second; });

    graph.swapContents(newGraph);

    if (context.changes == nullptr) {
        return;
    }
    auto& changes = *context.changes;
    if (graphChanged) {
        push(changes, ModuleGraphChanged{ModuleGraphAccess::getGridChangeNotification(graph)});
    }
    if (instancesChanged) {
        push(changes, ModuleInstancesChanged{ModuleGraphAccess::getInstantiatedModuleDescriptors(graph)});
    }
    if (ccChanged) {
        push(changes, MidiCCMappingChanged{graph.ccMappings});
    }
    if (hostChanged) {
        push(changes, HostAutomationMappingChanged{ModuleGraphAccess::generateHostAutomationMappingTable(graph)});
        context.hostAutomationChanged();
    }
}

void ModuleGraph::GraphChangeVisitor::commitGraph()
{
    verifyGraph();
    verifySignals();
    swapGraph();
}

} // namespace Vesk::Engine
