#pragma once

#include "Engine/ItemDescriptors.h"
#include "Engine/ModuleDescriptors.h"

#include <functional>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// `base` with its value taken from `patch`; std::runtime_error "parameter type
/// mismatch" when the two are of different kinds.
ParameterDescription patchParameter(ParameterDescription base, ParameterDescription patch);

/// `base` with its value taken from `patch`; std::runtime_error "property type
/// mismatch" when the two are of different kinds.
PropertyDescription patchProperty(PropertyDescription base, PropertyDescription patch);

/// `base` with every entry the patch names by id (first match) patched.
std::vector<ParameterDescription> patchParameters(std::vector<ParameterDescription> base,
                                                  std::vector<ParameterDescription> patch);
std::vector<PropertyDescription> patchProperties(std::vector<PropertyDescription> base,
                                                 std::vector<PropertyDescription> patch);

using DescriptorMigration =
    std::function<ModuleInstanceDescriptor(std::string const&, ModuleInstanceDescriptor const&)>;

/// The instrument's instance descriptors with the patch's parameter and
/// property values overlaid, matched by instance id, after bringing both to
/// one module version through `migrate`. Throws std::runtime_error on a module
/// kind mismatch or versions that cannot be brought together. The patch's
/// values move into the result (a caller that gives the lists up moves them
/// in, so that each value is held once) and the values they replace are freed.
std::vector<ModuleInstanceDescriptor> applyPatch(std::vector<ModuleInstanceDescriptor> instrument,
                                                 std::vector<ModuleInstanceDescriptor> patch,
                                                 DescriptorMigration const& migrate);

} // namespace Vesk::Engine
