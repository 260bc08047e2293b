/*
 * Builds a changed module graph in newGraph, command by command, then verifies it and swaps it
 * into graph. Instance commands place slots first, because the wire and mapping commands look
 * their instances up in newGraph; the Reapply commands carry over what the current graph had and
 * leave out much of what no longer fits. Memory is accounted for on the way: each text property
 * records what it holds, and build budgets weigh an edit's growth against the load limit. The
 * changed flags gathered by the commands, together with table comparisons, decide which
 * notifications swapGraph sends. commitGraph fixes the final order of verification and swap.
 */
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

// Reporting is optional: without a collection the record is dropped and the restore carries on
// just the same.
template <typename Record>
void pushError(ErrorCollectionWritable* errors, Record&& record)
{
    if (errors != nullptr) {
        push(*errors, std::forward<Record>(record));
    }
}

// Linear search by id; the first match wins and an unknown id gives null. The pointer is borrowed
// from the list, which goes on owning the property.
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

// A MIDI state is stored as note and velocity pairs but handed over as a flat table of 128
// velocities, zero for notes not listed. A pair (60, 100) sets entry 60 to 100. When a note occurs
// twice, the later pair wins.
ObservableValue_T storedValue(ObservableDescription const& description)
{
    return std::visit(
        []<typename D>(D const& d) -> ObservableValue_T {
            if constexpr (std::is_same_v<D, MidiStateObservableDescriptor>) {
                std::vector<std::uint8_t> bytes(128, 0);
                for (auto const& [note, velocity] : d.value) {
                    // The signed reading guards the table's bounds: a stored 200 turns into -56
                    // and is skipped instead of indexing past entry 127.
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
    // The alternatives must agree before std::get below, which would throw for a value of another
    // kind. An int 1 and an unsigned 1 therefore count as different.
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

// Id and type must match on the same pin, so an audio pin does not satisfy a MIDI wire that names
// its id.
bool hasPin(std::vector<ModulePin> const& pins, std::string const& id, ModulePinType type)
{
    return std::any_of(pins.begin(), pins.end(), [&](ModulePin const& p) { return p.id == id && p.type == type; });
}

std::string describeKey(MappingKey const& key)
{
    return "(" + key.instanceId + ", " + key.itemId + ")";
}

/// What a load charges for a text value (Engine::textCharge) and what
/// passes while its property changes to it. `stored` is what the stored
/// instrument holds of it: a JSON text's document, a plain text as one string
/// value; `held` counts it, and `passing` is the copy the change handler reads
/// and, for a JSON text, the document it parses.
struct TextCost {
    std::size_t held = 0;
    std::size_t passing = 0;
    std::size_t stored = 0;
    std::size_t bytes = 0; ///< the text's
};

// For JSON the stored part equals the parsed size, so the held figure comes out as textCharge
// itself. A plain text has no parsed part: 100 bytes give a stored part of one JSON value plus
// 100, a held figure of textCharge for 100 bytes plus that, and 100 bytes passing. Empty text
// costs nothing.
TextCost costOfText(std::string_view text, bool json)
{
    if (text.empty()) {
        return {};
    }
    // A text that is not JSON is refused by its property.
    std::size_t const parsed = json ? Json::documentSize(text).value_or(0) : 0;
    std::size_t const stored = json ? parsed : sizeof(boost::json::value) + text.size();
    return {textCharge(text.size(), parsed) - parsed + stored, parsed + text.size(), stored, text.size()};
}

TextCost costOfValue(PropertyValue const& value)
{
    if (auto const* text = std::get_if<JSONString>(&value)) {
        return costOfText(text->value, true);
    }
    if (auto const* string = std::get_if<std::string>(&value)) {
        return costOfText(*string, false);
    }
    return {};
}

/// The cost of the value a property holds now, read in place.
TextCost costOfCurrentValue(BaseProperty const& property)
{
    // The type tag selects the cast, so it must agree with the property's real class. The text is
    // read through a reference, which spares a copy of what may be a large document. Kinds other
    // than the two text kinds cost nothing.
    switch (property.type) {
    case PropertyType::JSON: return costOfText(static_cast<JSONProperty const&>(property).value.value, true);
    case PropertyType::String: return costOfText(static_cast<StringProperty const&>(property).value, false);
    default: return {};
    }
}

TextCost costOfStoredValue(PropertyDescription const& description)
{
    return std::visit(
        []<typename D>(D const& d) -> TextCost {
            if constexpr (std::is_same_v<D, JSONPropertyDescriptor> || std::is_same_v<D, StringPropertyDescriptor>) {
                return costOfText(d.value, std::is_same_v<D, JSONPropertyDescriptor>);
            } else {
                return {};
            }
        },
        description);
}

std::string textOf(std::size_t bytes) { return "its text of " + std::to_string(bytes) + " bytes"; }

/// Takes from the budget what a text costs before its property gets it: all
/// it holds (less its stored part where the load charged the whole stored
/// document already) and room for what passes.
void takeText(TextCost const& cost, bool documentCharged, BuildBudget& budget, BuildSubject const& subject)
{
    if (cost.bytes == 0) {
        return;
    }
    // A load has already paid for the stored document, so only the remainder is taken there;
    // taking the full figure would count the stored part twice. An edit has no such earlier charge
    // and pays for everything.
    budget.take(documentCharged ? cost.held - cost.stored : cost.held, subject, textOf(cost.bytes));
    budget.pass(cost.passing, subject, textOf(cost.bytes));
}

/// Changes `property` to `value`, for whose text the budget took `given`,
/// and charges what the change leaves, as a load of it will be charged: what
/// the module built of the value, and the text the property stores after the
/// change, which its handler may have completed (and taken for), kept despite
/// an error or refused for the one it had. A handler that refuses the value
/// keeps what its module built of the one before. When the stored text takes
/// the instrument past the budget, `revert` runs before the refusal propagates.
void changeWithin(BaseProperty& property, PropertyValue const& value, PropertyChangeContext const& change,
                  BuildBudget& budget, TextCost const& given, BuildSubject const& subject,
                  std::function<void()> const& revert)
{
    // These three readings are the baseline for working out what the handler itself adds. They
    // must be taken before changeProperty, since the handler may draw on the same budget while it
    // runs.
    auto const before = budget.used();
    auto const textsBefore = budget.takenForTexts();
    auto const passingBefore = budget.passing();
    bool const accepted = property.changeProperty(value, change);
    auto const forText = budget.takenForTexts() - textsBefore;
    // What the module built is the growth in use that neither texts nor passing memory explain. If
    // use grows by 1000, of which 200 was taken for texts and 300 is passing, then 500 was built.
    auto const built = budget.used() - before - forText - (budget.passing() - passingBefore);
    auto const stored = costOfCurrentValue(property);
    try {
        auto const what = "its stored text of " + std::to_string(stored.bytes) + " bytes";
        // Only the shortfall is taken, as the stored text can be longer than the one handed in.
        // With 400 given, 100 taken by the handler and 650 stored, another 150 is charged. A
        // shorter stored text gives nothing back.
        if (auto const charged = given.held + forText; stored.held > charged) {
            budget.take(stored.held - charged, subject, what);
        }
        budget.pass(stored.passing, subject, what);
    } catch (BuildTooLarge const&) {
        // The value has already changed at this point, so a caller that wants the old one back
        // must supply revert. Restores pass an empty function and let the refusal through. The
        // property's held, passing and built figures are not updated on this path.
        if (revert) {
            revert();
        }
        throw;
    }
    // A refused value leaves the earlier built figure standing, because the module still has what
    // it made of the value before.
    if (accepted) {
        property.built = built;
    }
    // These figures are what heldByValues adds up later, so each later budget rests on them being
    // refreshed after a change.
    property.held = stored.held + property.built;
    property.passing = stored.passing;
}

/// Restores the properties from `descriptor`; a non-const one gives up its
/// stored values, which move into the properties. Each text is taken from the
/// budget before its property gets it (outside a load or edit, from one that
/// only measures); within a load, whose stored document the budget was
/// charged with (`documentCharged`), without its stored part. Each property
/// keeps what its value holds.
template <typename Descriptor>
void restoreProperties(Descriptor& descriptor, Properties const& properties, EngineContext const& context,
                       bool documentCharged)
{
    auto& stored = descriptor.properties;
    // Without a caller's budget, a local one with the largest possible limit stands in, so the
    // cost of each value is still measured and recorded. The copied context points at this local
    // object and must not be used after the call ends.
    BuildBudget measure(std::numeric_limits<std::size_t>::max());
    EngineContext measured = context;
    if (measured.buildBudget == nullptr) {
        measured.buildBudget = &measure;
    }
    auto& budget = *measured.buildBudget;
    // The module's own property order decides the order of restoring, not the order in the
    // descriptor. A property with no stored entry is reported and keeps its present value; of
    // several entries with the same id, the first is used.
    for (auto const& property : properties) {
        auto const it = std::find_if(stored.begin(), stored.end(),
                                     [&](auto const& d) { return propertyIdFromDescriptor(d) == property->id; });
        if (it == stored.end()) {
            pushError(context.errors, MissingPropertyData{descriptor.instanceID, property->id, property.get()});
            continue;
        }
        BuildSubject const subject{property->id, descriptor.instanceID, descriptor.moduleID};
        auto const given = costOfStoredValue(*it);
        // Taking the text's cost first means an oversized value is refused before its handler
        // copies or parses it.
        takeText(given, documentCharged, budget, subject);
        // Silent: the module is never described while its values are restored.
        PropertyChangeContext const change{measured, descriptor.instanceID, property.get(),
                                           [&descriptor] { return descriptor; }, true};
        // With a const descriptor the move falls back to a copy. With a mutable one only the value
        // member is moved out, so the entry's id stays readable for the search for unknown entries
        // below.
        changeWithin(*property, storedValue(std::move(*it)), change, budget, given, subject, {});
    }
    // The reverse check: stored entries that the module has no property for are reported and
    // otherwise ignored, so they do not stop the restore.
    for (auto const& description : descriptor.properties) {
        auto const id = propertyIdFromDescriptor(description);
        if (findProperty(properties, id) == nullptr) {
            pushError(context.errors, UnknownPropertyData{descriptor.instanceID, id});
        }
    }
}

} // namespace

namespace detail {

// The descriptor is const here, so its values are copied and it stays usable. No stored document
// counts as charged, so each text is taken at its full cost.
void updateModulePropertiesFromInstanceDescriptor(ModuleInstanceDescriptor const& descriptor,
                                                  Properties const& properties, EngineContext const& context)
{
    restoreProperties(descriptor, properties, context, false);
}

// Held memory adds up over all properties, while for passing memory the largest single value
// counts, since values are loaded one after another. Held figures of 300 and 500 with passing
// figures of 100 and 200 give 800 held and 200 passing. The property in except is left out, so
// that its coming value can be charged in its place.
ValuesHeld heldByValues(ModuleGraph const& graph, BaseProperty const* except)
{
    ValuesHeld values;
    for (auto const& slot : graph.slots) {
        for (auto const& property : slot->module->getProperties()) {
            if (property.get() == except) {
                continue;
            }
            // An unset figure means that neither a restore nor an edit has recorded this property
            // yet, which differs from a recorded zero.
            if (property->held) {
                values.held += *property->held;
                values.passing = std::max(values.passing, property->passing);
            } else {
                // The value it was made with, which no load or edit charged.
                auto const initial = costOfCurrentValue(*property);
                values.held += initial.held;
                values.passing = std::max(values.passing, initial.passing);
            }
        }
    }
    return values;
}

// The document counts twice, once as part of the stored instrument and once as the copy the module
// keeps: a document of 50 bytes is charged 100. An annotation that is empty or holds another type
// costs nothing.
std::size_t annotationCharge(Annotation const& annotation)
{
    auto const* document = annotation ? boost::any_cast<boost::json::value>(&*annotation) : nullptr;
    return document != nullptr ? 2 * Json::documentSize(*document) : 0;
}

// Every slot adds a fixed reserve on top of its two annotations, so even a module without texts
// has a cost. A graph with no slots comes to zero.
InstrumentCharge instrumentCharge(ModuleGraph const& graph, BaseProperty const* except)
{
    auto const values = heldByValues(graph, except);
    InstrumentCharge charge{0, values.held, values.passing};
    for (auto const& slot : graph.slots) {
        charge.modules += InstrumentLimits::moduleReserveBytes + annotationCharge(slot->vertexAnnotation) +
                          annotationCharge(slot->instanceAnnotation);
    }
    return charge;
}

// Restores what it can and reports the rest: a missing entry, a refused value or an unknown id
// each produce a record, and the remaining parameters are still handled. A parameter with a
// missing or refused value keeps the one it has.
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
        // Values that already match are not set again. A NaN never compares equal, so it always
        // goes on to setParameterValue.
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
    // The set orders slots by instance id, so a failed insert means the id is taken. Placing the
    // same slot twice is harmless, but another slot under that id ends the edit with an exception,
    // because wires and mappings find instances by id alone.
    auto const [it, inserted] = newGraph.slots.insert(slot);
    if (!inserted && it->get() != slot.get()) {
        throw std::invalid_argument("InstanceID " + slot->instanceID + " is used by multiple vertices");
    }
    addInstanceToIndex(*slot);
    // Vertices are numbered in the order of placement, starting at 0. slotsAtPositions relies on
    // these numbers, so the order of the instance commands matters.
    newGraph.adjacency.vertexFor(slot.get());
    graphChanged = true;
    instancesChanged = true;
}

void ModuleGraph::GraphChangeVisitor::addInstanceToIndex(ModuleSlot const& slot)
{
    detail::indexModuleItems(newGraph, slot.instanceID, *slot.module);
}

// Removes the instance's parameters, signals and observables from the indexes and enters those the
// module lists now, so that no index entry points at an item the module has given up. Each index
// is scanned in full. The property index is left as it is.
void ModuleGraph::GraphChangeVisitor::updateInstanceIndex(ModuleSlot const& slot)
{
    auto eraseInstance = [&slot](auto& index) {
        for (auto it = index.left.begin(); it != index.left.end();) {
            // erase returns the following element; advancing the erased iterator instead would be
            // undefined behaviour.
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
    // Only the handles are copied, so both graphs refer to the same ModuleSlot objects. Annotation
    // and property commands after this one write to instances that the current graph holds as
    // well.
    if (&newGraph != &graph) {
        newGraph.slots = graph.slots;
    }
    // Adding the slots in their present vertex order gives the copy the same numbering, which the
    // Reapply commands need to carry wires over. Wires and mapping tables are not copied here:
    // without the Reapply commands the new graph ends up with none.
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

// Keeps an instance of the current graph by sharing its slot, so the module lives on with its
// state. The lookup goes to graph, not newGraph. An unknown id throws and so abandons the whole
// edit.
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
    // When no module can be created, an empty id is returned and nothing is placed, so the caller
    // must check the result.
    auto module = createFunction(moduleId, ModuleVersionTag{});
    if (!module) {
        return {};
    }
    auto slot = std::make_shared<ModuleSlot>(ModuleSlot{instanceId, std::move(module), vertexAnnotation, std::nullopt});
    placeSlot(slot);
    // Marks that this edit added a module. Create and CreateFromPreset set it, Restore does not,
    // and admitCreatedModules skips its check when it is null.
    lastCreated = slot.get();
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

// The variant for a caller that gives its descriptor up. Its property values are dropped as soon
// as the migrated copy exists, so that large texts are not held twice while the module is filled.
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
    // The migrated copy is this restore's own: its property values move into
    // the module. Within a load the stored document is charged already; the
    // module's copies of its annotations are charged beside it.
    restoreProperties(migrated, module->getProperties(), context, true);
    if (context.buildBudget != nullptr) {
        BuildSubject const subject{{}, migrated.instanceID, migrated.moduleID, BuildSubject::Kind::Annotation};
        // annotationCharge counts the stored document and the module's copy. Half of it is the
        // copy alone, the part the load has not paid for yet: two documents of 50 bytes are
        // charged 100 each, and (100 + 100) / 2 leaves 100 to take.
        auto const copies =
            (detail::annotationCharge(vertexAnnotation) + detail::annotationCharge(migrated.annotation)) / 2;
        context.buildBudget->take(copies, subject, "its document of " + std::to_string(copies) + " bytes");
    }
    // Parameters follow the properties, so getParameters returns the list as the restored
    // properties leave it.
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
    // The slot is placed last, once its values are restored, so the indexes receive the items the
    // module has in the end. A second module with the same instance id is refused here.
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
    // Describing the fresh module yields its real kind for the comparison with the preset and
    // fills in the instance id. Version, parameters and properties are then replaced by the
    // preset's.
    auto descriptor = ModuleGraphAccess::getModuleInstanceDescriptor(*slot);
    if (descriptor.moduleID != preset.moduleID) {
        throw std::invalid_argument("Mismatching moduleID");
    }
    descriptor.moduleVersion = preset.moduleVersion;
    descriptor.parameters = preset.parameters;
    descriptor.properties = preset.properties;
    // The preset's values are built within what the instrument leaves: that
    // of the modules in place so far, beside this one's reserve and annotations.
    // The whole new graph is admitted once it is complete (verifyGraph).
    auto const placed = detail::instrumentCharge(newGraph);
    // Counting starts from the modules placed in newGraph so far, plus this module's own reserve
    // and annotations. The last argument is the total of the current graph, against which growth
    // is judged.
    BuildBudget budget(context.loadLimit,
                       placed.held() + InstrumentLimits::moduleReserveBytes +
                           detail::annotationCharge(vertexAnnotation) + detail::annotationCharge(instanceAnnotation),
                       chargeNow().total());
    budget.pass(placed.passing, {{}, instanceId, moduleId, BuildSubject::Kind::Module}, "its values");
    EngineContext build = context;
    build.buildBudget = &budget;
    try {
        detail::updateModulePropertiesFromInstanceDescriptor(descriptor, slot->module->getProperties(), build);
    } catch (BuildTooLarge const& e) {
        VESK_LOG_ERROR << "Edit refused: " << e.what();
        throw;
    }
    detail::updateModuleParametersFromInstanceDescriptor(descriptor, slot->module->getParameters(), context.errors);
    placeSlot(slot);
    lastCreated = slot.get();
    return instanceId;
}

// ---- annotations and properties ------------------------------------------------------

detail::InstrumentCharge ModuleGraph::GraphChangeVisitor::chargeNow(BaseProperty const* except) const
{
    // Measures the current graph rather than the one being built, which makes it the baseline for
    // judging whether an edit grows the instrument.
    return detail::instrumentCharge(graph, except);
}

bool ModuleGraph::GraphChangeVisitor::admitAnnotation(ModuleSlot const& slot, Annotation const& current,
                                                      Annotation const& next) const
{
    auto const charge = detail::annotationCharge(next);
    auto const replaced = detail::annotationCharge(current);
    // A replacement that costs no more passes without a budget, so an annotation can still be
    // shortened or removed when the instrument is already over the limit.
    if (charge <= replaced) {
        return true; // it does not grow the instrument
    }
    auto const now = chargeNow().total();
    auto const moduleId = slot.module->moduleId();
    try {
        // The old annotation is deducted before the new one is taken: with a total of 1000, an old
        // charge of 100 and a new one of 300, the count runs from 900 to 1200. std::min keeps the
        // unsigned subtraction from wrapping below zero.
        BuildBudget budget(context.loadLimit, now - std::min(now, replaced), now);
        budget.take(charge, {{}, slot.instanceID, moduleId, BuildSubject::Kind::Annotation},
                    "its document of " + std::to_string(charge / 2) + " bytes");
        return true;
    } catch (BuildTooLarge const& e) {
        // The module keeps the annotation it had.
        VESK_LOG_ERROR << "Edit refused: " << e.what();
        pushError(context.errors, GraphError{e.what()});
        return false;
    }
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::SetVertexAnnotation_tag const&,
                                                 std::string const& instanceId, Annotation const& annotation)
{
    if (auto* slot = newGraph.findInstanceForId(instanceId)) {
        if (admitAnnotation(*slot, slot->vertexAnnotation, annotation)) {
            slot->vertexAnnotation = annotation;
        }
        // Set even after a refusal, so a grid notification still goes out on commit and carries
        // the annotation that was kept.
        graphChanged = true;
    }
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::SetInstanceAnnotation_tag const&,
                                                 std::string const& instanceId, Annotation const& annotation)
{
    if (auto* slot = newGraph.findInstanceForId(instanceId)) {
        // A refusal leaves early, so no descriptor change is announced for an annotation that was
        // not stored.
        if (!admitAnnotation(*slot, slot->instanceAnnotation, annotation)) {
            return;
        }
        slot->instanceAnnotation = annotation;
        // This record is pushed at once, not at the swap, because the annotation is part of the
        // instance descriptor. The other notifications wait for swapGraph.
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
        // the largest of them is loaded, within what one load may hold, unless
        // the edit does not grow it.
        auto const others = chargeNow(property);
        BuildBudget budget(context.loadLimit, others.held(), chargeNow().total());
        EngineContext edit = context;
        edit.buildBudget = &budget;
        auto const describe = [slot] { return ModuleGraphAccess::getModuleInstanceDescriptor(*slot); };
        PropertyChangeContext const change{edit, key.instanceId, property, describe, false};
        try {
            auto const moduleId = slot->module->moduleId();
            BuildSubject const subject{property->id, key.instanceId, moduleId};
            budget.pass(others.passing, subject, "its value");
            auto const given = costOfValue(value);
            takeText(given, false, budget, subject);
            // Should what the property stores after the change take the
            // instrument past its limit, it gets back the value it had.
            auto const revert = [&, previous = property->value()] {
                PropertyChangeContext const back{context, key.instanceId, property, describe, true};
                property->changeProperty(previous, back);
            };
            changeWithin(*property, value, change, budget, given, subject, revert);
            // Reached whenever changeWithin returns, even if the property declined the value.
            // swapGraph then announces the host automation table although its entries may be the
            // same.
            hostAutomationChanged = true;
        } catch (BuildTooLarge const& e) {
            // The instrument stays as it was.
            VESK_LOG_ERROR << "Edit refused: " << e.what();
            // The refusal is reported but not rethrown, so the remaining commands of the edit
            // still run.
            pushError(context.errors, GraphError{e.what()});
        } catch (std::exception const& e) {
            VESK_LOG_ERROR << "internal program error: " << e.what();
        }
    }
    // Runs after a failed change too, so the indexes match whatever lists the module has by now.
    // Wires and mappings reapplied later are checked against the module itself.
    updateInstanceIndex(*slot);
}

// ---- wires -----------------------------------------------------------------------------

bool ModuleGraph::GraphChangeVisitor::checkWireValidity(ModuleSlot const* source, ModuleSlot const* drain,
                                                        std::string const& sourcePin, std::string const& drainPin,
                                                        ModulePinType type) const
{
    // Direction matters: the source must offer the pin as an output and the drain must have its
    // pin as an input, both of the wire's type.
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

// A signal wire joins a control signal of the source to a parameter of the drain, not two pins.
// Only their existence is checked here; matching types are checked by ConnectSignal and
// verifySignals.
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

// Adds one audio or MIDI wire. Both instances must already be in newGraph. An invalid wire is
// logged and left out while the edit continues, so one bad wire does not lose the others.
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

// Finds the ends of an old wire by vertex number, not by instance id, so the new graph must number
// its vertices like the current one. A number past the end gives null: if only vertices 0 and 1
// remain, a wire from 0 to 2 has no drain.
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
        // Lets through one family of wires per call: false takes audio and MIDI wires, true takes
        // signal wires. The two Reapply commands together therefore visit each wire once.
        if ((wire.type == ModulePinType::Signal) != signalWires) {
            continue;
        }
        auto const [source, drain] = slotsAtPositions(*e);
        if (source == nullptr || drain == nullptr) {
            VESK_LOG_INFO << "Wire no longer valid - vertex doesn't exist";
            // Dropping a wire counts as a change, so the UI hears of it even if no command altered
            // the graph directly. A wire carried over intact sets no flag.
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
    // The table is copied whole, including entries whose instance or parameter is gone;
    // verifySignals drops those before the swap.
    newGraph.signalConnections = graph.signalConnections;
    carryOverWires(true);
}

// ---- mapping tables ------------------------------------------------------------------

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::ReapplyCCMappings_tag const&)
{
    newGraph.ccMappings = graph.ccMappings;
    // A mapping survives only if its instance is in the new graph and the module still has the
    // parameter. The test asks the module directly instead of the parameter index.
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
            // No flag is needed here, because swapGraph compares both tables and notices the
            // missing entry.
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
    // A signal can only drive a parameter of its own type. verifySignals repeats this test, since
    // a later property edit may change what the modules offer.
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
    // Has no effect on a parameter without a CC. Moving a parameter to another CC needs this call
    // first, as MapMidiCc does not replace an entry.
    newGraph.ccMappings.erase(key);
}

void ModuleGraph::GraphChangeVisitor::operator()(GraphEditAPI::MapHostAutomation_tag const&,
                                                 ParameterMappingKey const& key, unsigned short index)
{
    // Indexes start at 0, so 511 is the last one accepted and 512 is refused.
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
    // Both lookups then point at the same entry, so there is nothing to change and the host is not
    // notified.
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
    // The table is one to one and refuses an insert when either side is taken, so both old entries
    // must go first. With 5 mapped to A and 7 to B, mapping 5 to B removes both and leaves only 5
    // with B; A and 7 end up free.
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

void ModuleGraph::GraphChangeVisitor::admitCreatedModules() const
{
    if (lastCreated == nullptr) {
        return;
    }
    auto const after = detail::instrumentCharge(newGraph).total();
    auto const before = chargeNow().total();
    // Weighs the finished instrument as a whole: counting starts at zero and takes the new graph's
    // full total, with the current total given for comparison. The budget in CreateFromPreset saw
    // only the modules placed up to that moment.
    BuildBudget budget(context.loadLimit, 0, before);
    budget.take(after, {{}, lastCreated->instanceID, lastCreated->module->moduleId(), BuildSubject::Kind::Module},
                "the instrument of " + std::to_string(after) + " bytes it completes");
}

// Throws if the new graph is too large, joins incompatible modules or contains a cycle. It changes
// nothing, and since it runs before the swap, a failure leaves the current graph in place.
void ModuleGraph::GraphChangeVisitor::verifyGraph() const
{
    try {
        admitCreatedModules();
    } catch (BuildTooLarge const& e) {
        VESK_LOG_ERROR << "Edit refused: " << e.what();
        throw;
    }
    auto const& wires = newGraph.adjacency.connections;
    for (auto [e, end] = boost::edges(wires); e != end; ++e) {
        // The category rule covers audio and MIDI wires only. Signal wires still take part in the
        // cycle test below.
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
        // The order itself is not used; the sort is run because it throws when it meets a cycle.
        // An audio wire from A to B together with a signal wire from B to A is therefore refused,
        // and so is a wire from a module to itself.
        boost::topological_sort(wires, std::back_inserter(order));
    } catch (boost::not_a_dag const&) {
        VESK_LOG_ERROR << "The graph must be a DAG.";
        throw std::invalid_argument("Invalid module graph. Need help? Contact our support team");
    }
}

void ModuleGraph::GraphChangeVisitor::verifySignals()
{
    auto& adjacency = newGraph.adjacency;
    // Has to run before holds is called, which searches this derived graph, and after the wires
    // are complete, because it is computed from them.
    adjacency.buildValidConnectionsGraph();

    auto holds = [&](ParameterControlSignalMappingKey const& s, ParameterMappingKey const& p) {
        auto const* signalSlot = newGraph.findInstanceForId(s.instanceId);
        auto const* parameterSlot = newGraph.findInstanceForId(p.instanceId);
        // Connections to a missing instance fall away here, as do all that would drive a parameter
        // of an audio output module.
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
        // An edge exists only where the target does not reach the source. If A already feeds B,
        // there is no edge from B to A, so a signal of B cannot drive A. A module cannot drive
        // itself either, as only distinct pairs have edges.
        for (auto [e, end] = boost::out_edges(vertex->second, adjacency.validConnections); e != end; ++e) {
            if (adjacency.connections[boost::target(*e, adjacency.validConnections)] == parameterSlot) {
                return true;
            }
        }
        return false;
    };

    // Keys are collected first and erased afterwards, since erasing the current entry would
    // invalidate the iterator of the loop.
    std::vector<ParameterMappingKey> dropped;
    for (auto const& [s, p] : newGraph.signalConnections.left) {
        if (!holds(s, p)) {
            dropped.push_back(p);
        }
    }
    for (auto const& p : dropped) {
        // A parameter has at most one signal, so its key identifies exactly one connection, while
        // the signal's key could match several.
        newGraph.signalConnections.right.erase(p);
    }
}

// ---- swap --------------------------------------------------------------------------------

void ModuleGraph::GraphChangeVisitor::swapGraph()
{
    // The comparisons have to come before the swap, while newGraph still holds the new tables and
    // graph the old ones.
    bool const ccChanged = newGraph.ccMappings != graph.ccMappings;
    bool const hostChanged = hostAutomationChanged ||
                             !std::equal(newGraph.hostAutomation.left.begin(), newGraph.hostAutomation.left.end(),
                                         graph.hostAutomation.left.begin(), graph.hostAutomation.left.end(),
                                         [](auto const& a, auto const& b) {
                                             return a.first == b.first && a.second == b.second;
                                         });
    // Catches changes to signal connections that set no flag, such as entries dropped by
    // verifySignals. The comparison also sees tables of different length.
    graphChanged = graphChanged ||
                   !std::equal(newGraph.signalConnections.left.begin(), newGraph.signalConnections.left.end(),
                               graph.signalConnections.left.begin(), graph.signalConnections.left.end(),
                               [](auto const& a, auto const& b) { return a.first == b.first && a.second == b.second; });

    // From here on graph is the edited one and newGraph holds the replaced contents, so the
    // notifications below read from graph.
    graph.swapContents(newGraph);

    // Without a change collection the swap still takes effect, but no record is pushed and the
    // hostAutomationChanged callback is not called.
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

// Both checks must finish before the swap, because verifyGraph may throw and verifySignals still
// edits newGraph. Nothing has to be undone if they fail, as the swap comes last.
void ModuleGraph::GraphChangeVisitor::commitGraph()
{
    verifyGraph();
    verifySignals();
    swapGraph();
}

} // namespace Vesk::Engine
