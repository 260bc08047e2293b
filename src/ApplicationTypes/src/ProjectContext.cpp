/*
 * Derives changed instrument contexts by value: each method copies the whole object, replaces the
 * fields it is given and returns the copy, leaving the source untouched.
 */
#include "ApplicationTypes/ProjectContext.h"

namespace Vesk::Application {

ProjectContext_detail::LoadedInstrumentContext ProjectContext_detail::LoadedInstrumentContext::withPatch(Patch p) const
{
    auto copy = *this;
    copy.patch = std::move(p);
    return copy;
}

ProjectContext_detail::LoadedInstrumentContext
ProjectContext_detail::LoadedInstrumentContext::withNameAndPerformanceUi(std::string n, boost::json::object ui) const
{
    auto copy = *this;
    copy.name = std::move(n);
    copy.performanceUI = std::move(ui);
    return copy;
}

} // namespace Vesk::Application
