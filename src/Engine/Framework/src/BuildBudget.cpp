#include "Engine/BuildBudget.h"

namespace Vesk::Engine {

void BuildBudget::take(std::size_t bytes, BuildSubject const& subject, std::string_view what)
{
    if (bytes > remaining())
        refuse(subject, what);
    taken += bytes;
}

void BuildBudget::refuse(BuildSubject const& subject, std::string_view what) const
{
    refuse(subject, what, limit, "one load may build");
}

void BuildBudget::refuse(BuildSubject const& subject, std::string_view what, std::size_t bound, std::string_view of)
{
    std::string text = "Value of property '";
    text.append(subject.propertyId).append("' of module '").append(subject.instanceId).append("' (");
    text.append(subject.moduleId).append(") is too large to load: ").append(what);
    text.append(" would pass the ").append(sizeText(bound)).append(" ").append(of);
    throw BuildTooLarge(text);
}

} // namespace Vesk::Engine
