/*
 * Counts the bytes a load builds and throws BuildTooLarge when an addition would pass what
 * remains. The check runs before a counter moves, so a refusal leaves the budget as it was. Bytes
 * given back lower the count but not the recorded peak.
 */
#include "Engine/BuildBudget.h"

namespace Vesk::Engine {

void BuildBudget::take(std::size_t bytes, BuildSubject const& subject, std::string_view what)
{
    check(bytes, subject, what);
    taken += bytes;
}

void BuildBudget::check(std::size_t bytes, BuildSubject const& subject, std::string_view what) const
{
    if (bytes > remaining())
        refuse(subject, what);
}

void BuildBudget::takeForText(std::size_t bytes, BuildSubject const& subject, std::string_view what)
{
    take(bytes, subject, what);
    forTexts += bytes;
}

void BuildBudget::give(std::size_t bytes) noexcept
{
    // Saved before the count drops, which would lose the peak.
    highest = peak();
    // Stops at zero instead of wrapping: giving 50 with 30 taken leaves 0.
    taken -= bytes < taken ? bytes : taken;
}

void BuildBudget::pass(std::size_t bytes, BuildSubject const& subject, std::string_view what)
{
    if (bytes <= largestPassing)
        return;
    // Charges the growth alone: passes of 10, 30 and 20 bytes take 10, 20 and nothing.
    take(bytes - largestPassing, subject, what);
    largestPassing = bytes;
}

void BuildBudget::refuse(BuildSubject const& subject, std::string_view what) const
{
    refuse(subject, what, limit, "one load may build");
}

void BuildBudget::refuse(BuildSubject const& subject, std::string_view what, std::size_t bound, std::string_view of)
{
    std::string text;
    switch (subject.kind) {
    case BuildSubject::Kind::Value:
        text.append("Value of property '").append(subject.propertyId).append("' of ");
        break;
    case BuildSubject::Kind::Annotation: text.append("Annotation of "); break;
    case BuildSubject::Kind::Module: break;
    }
    text.append(text.empty() ? "Module '" : "module '").append(subject.instanceId).append("' (");
    text.append(subject.moduleId).append(") is too large to load: ").append(what);
    text.append(" would pass the ").append(sizeText(bound)).append(" ").append(of);
    throw BuildTooLarge(text);
}

} // namespace Vesk::Engine
