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
    std::string text = "Value of property '";
    text.append(subject.propertyId).append("' of module '").append(subject.instanceId).append("' (");
    text.append(subject.moduleId).append(") is too large to load: ").append(what);
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    text.append(" would pass the ");
    if (limit % mebibyte == 0)
        text.append(std::to_string(limit / mebibyte)).append(" MiB");
    else
        text.append(std::to_string(limit)).append(" bytes");
    text.append(" one load may build");
    throw BuildTooLarge(text);
}

} // namespace Vesk::Engine
