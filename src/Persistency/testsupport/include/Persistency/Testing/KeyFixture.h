#pragma once

// Test keys: fresh keys for every user and factory id, installed as the
// verification table and as the signing key source, restored afterwards.

#include "Persistency/Keys.h"
#include "Persistency/Testing/FixedSigningKeySource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace PersistencyTesting {

/// Sets (or, for a null value, unsets) an environment variable for its lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(char const* name, char const* value) : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_previous = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (m_previous)
            ::setenv(m_name.c_str(), m_previous->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

inline constexpr std::string_view allKeyIds[] = {
    Vesk::Persistency::Keys::instrumentUserKeyId, Vesk::Persistency::Keys::instrumentFactoryKeyId,
    Vesk::Persistency::Keys::presetUserKeyId,     Vesk::Persistency::Keys::presetFactoryKeyId,
    Vesk::Persistency::Keys::patchUserKeyId,      Vesk::Persistency::Keys::patchFactoryKeyId,
    Vesk::Persistency::Keys::pluginChunkKeyId};

/// Generates keys for every id, installs their public keys and the user key
/// set; the factory key set (all ids) is `keySet()`. Restores an empty table
/// and the default source when it goes.
class InstalledTestKeys {
public:
    InstalledTestKeys() : m_deployment(Vesk::Persistency::Keys::generateKeyDeployment(allKeyIds))
    {
        Vesk::Persistency::Keys::installVerificationKeys(m_deployment.verificationKeys);
        Vesk::Persistency::Keys::installSigningKeySource(
            std::make_shared<FixedSigningKeySource>(m_deployment.signingKeySet.view()));
    }
    ~InstalledTestKeys()
    {
        Vesk::Persistency::Keys::installVerificationKeys({});
        Vesk::Persistency::Keys::installSigningKeySource(nullptr);
    }
    InstalledTestKeys(InstalledTestKeys const&) = delete;
    InstalledTestKeys& operator=(InstalledTestKeys const&) = delete;

    std::string_view keySet() const { return m_deployment.signingKeySet.view(); }
    Vesk::Persistency::Keys::VerificationKeyTable const& table() const { return m_deployment.verificationKeys; }

private:
    Vesk::Persistency::Keys::KeyDeployment m_deployment;
};

/// A test suite whose tests share one set of installed test keys (generating
/// them is slow): made before the suite's first test, removed after its last.
class SuiteWithTestKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys = new InstalledTestKeys(); }
    static void TearDownTestSuite()
    {
        delete keys;
        keys = nullptr;
    }
    static inline InstalledTestKeys* keys = nullptr;
};

} // namespace PersistencyTesting
