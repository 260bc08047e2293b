/*
 * Hands each pushed record to the store, which files it by kind.
 */
#include "Engine/Collections.h"

namespace Vesk::Engine {

void ChangeCollection::push(ChangeRecord const& record)
{
    m_store.push(record);
}

void ErrorCollection::push(ErrorRecord const& record)
{
    m_store.push(record);
}

} // namespace Vesk::Engine
