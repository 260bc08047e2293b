/*
 * Carries values from a patch onto existing descriptors; names, ranges and display texts stay
 * those of the base. applyPatch pairs module instances by instance ID, uses the caller's migration
 * to bring both sides to one version, and then patches their parameter and property lists. Patch
 * entries without a counterpart are skipped. Arguments are taken by value, so a caller that passes
 * a copy keeps its own list unchanged, even after a throw.
 */
#include "Engine/Patching.h"

#include "Logging/Logging.h"

#include <algorithm>
#include <stdexcept>

namespace Vesk::Engine {
namespace {

template <typename Description>
Description patchValue(Description base, Description patch, char const* mismatch)
{
    // Tested before the visit so that std::get below finds the same alternative, and the caller's
    // message is thrown instead of a bad variant access.
    if (base.index() != patch.index()) {
        throw std::runtime_error(mismatch);
    }
    std::visit(
        [&](auto& b) {
            using D = std::remove_cvref_t<decltype(b)>;
            b.value = std::move(std::get<D>(patch).value);
        },
        base);
    return base;
}

// Keeps the size and order of base. find returns the first match, so a later duplicate in base
// keeps its value. Of duplicates in patch the last one wins: A = 0.7 followed by A = 0.8 leaves
// 0.8.
template <typename Description, typename Find, typename Patch>
std::vector<Description> patchList(std::vector<Description> base, std::vector<Description> patch, Find find,
                                   Patch patchOne)
{
    for (auto& entry : patch) {
        // The iterator must point into base itself, as the result is written back through it.
        auto it = find(base, entry);
        if (it != base.end()) {
            *it = patchOne(std::move(*it), std::move(entry));
        }
    }
    return base;
}

} // namespace

ParameterDescription patchParameter(ParameterDescription base, ParameterDescription patch)
{
    return patchValue(std::move(base), std::move(patch), "parameter type mismatch");
}

PropertyDescription patchProperty(PropertyDescription base, PropertyDescription patch)
{
    return patchValue(std::move(base), std::move(patch), "property type mismatch");
}

std::vector<ParameterDescription> patchParameters(std::vector<ParameterDescription> base,
                                                  std::vector<ParameterDescription> patch)
{
    return patchList(
        std::move(base), std::move(patch),
        [](auto& list, ParameterDescription const& p) { return findParameterById(list, parameterIdFromDescriptor(p)); },
        patchParameter);
}

std::vector<PropertyDescription> patchProperties(std::vector<PropertyDescription> base,
                                                 std::vector<PropertyDescription> patch)
{
    return patchList(
        std::move(base), std::move(patch),
        [](auto& list, PropertyDescription const& p) { return findPropertyById(list, propertyIdFromDescriptor(p)); },
        patchProperty);
}

std::vector<ModuleInstanceDescriptor> applyPatch(std::vector<ModuleInstanceDescriptor> instrument,
                                                 std::vector<ModuleInstanceDescriptor> patch,
                                                 DescriptorMigration const& migrate)
{
    for (auto& p : patch) {
        auto it = std::find_if(instrument.begin(), instrument.end(),
                               [&](ModuleInstanceDescriptor const& i) { return i.instanceID == p.instanceID; });
        if (it == instrument.end()) {
            continue;
        }
        // The throw drops the whole result, including instances patched in earlier rounds.
        if (it->moduleID != p.moduleID) {
            VESK_LOG_ERROR << "Can't apply patch data: module ID mismatch for instance " << p.instanceID;
            throw std::runtime_error("Can't apply patch data: module ID mismatch");
        }
        ModuleInstanceDescriptor migratedPatch;
        // Points to the descriptor that supplies the values. migratedPatch is declared outside the
        // branch below so that it lives until the lists are patched.
        ModuleInstanceDescriptor* q = &p;
        if (it->moduleVersion != p.moduleVersion) {
            // The patch is migrated first, and the instrument only if the versions still differ.
            // With the instrument at 2 and the patch at 1, a migration to 2 is called once; with
            // the instrument at 1 and the patch at 2, it is called for both.
            migratedPatch = migrate(p.moduleID, p);
            q = &migratedPatch;
            if (it->moduleVersion != q->moduleVersion) {
                *it = migrate(it->moduleID, *it);
            }
            // A migration may return a version unchanged, so this is tested again before values of
            // different versions can mix.
            if (it->moduleVersion != q->moduleVersion) {
                VESK_LOG_BUG << "BUG: invariant violation: can't migrate patch and instrument descriptor to same version!";
                throw std::runtime_error("can't migrate patch and instrument instance descriptor to same version!");
            }
        }
        // Both sources are moved from, as this patch entry is not read again afterwards.
        it->parameters = patchParameters(std::move(it->parameters), std::move(q->parameters));
        it->properties = patchProperties(std::move(it->properties), std::move(q->properties));
    }
    return instrument;
}

} // namespace Vesk::Engine
