#pragma once

// A signing key source over one key-set text, for suites and benchmarks that
// sign with keys they generated themselves.

#include "Persistency/Keys.h"

#include <string_view>

namespace PersistencyTesting {

/// A signing key source that hands out a copy of one text.
class FixedSigningKeySource final : public Vesk::Persistency::Keys::SigningKeySource {
public:
    explicit FixedSigningKeySource(std::string_view keySet) : m_keySet(keySet) {}
    Vesk::Persistency::Keys::SecretText readKeySet() const override
    {
        return Vesk::Persistency::Keys::SecretText(m_keySet.view());
    }

private:
    Vesk::Persistency::Keys::SecretText m_keySet;
};

} // namespace PersistencyTesting
