#pragma once

// Byte helpers and a comparable outcome text for the RIFF and host-block tests.

#include "Persistency/Riff.h"

#include "Crypto/EcKey.h"
#include "Persistency/SignedContent.h"

#include <Morvel/Testing/TemporaryDirectory.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace RiffTesting {

inline std::string bytes(char const* data, std::size_t size) { return {data, size}; }

inline std::string le32(std::uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    return out;
}

/// The size field at offset 4.
inline std::uint32_t extractSize(std::string const& file) { return Vesk::Persistency::RIFF::detail::extractUint32(file.data() + 4); }

/// "ok", or the failure's class and message: "InvalidFile: …",
/// "invalid_argument: …", "length_error: …", "runtime_error: …", or
/// "<category>: <code message>" for a JSON error, or the name of a signature
/// exception.
inline std::string outcome(std::function<void()> const& call)
{
    try {
        call();
        return "ok";
    } catch (Vesk::Persistency::RIFF::InvalidFile const& error) {
        return std::string("InvalidFile: ") + error.what();
    } catch (std::invalid_argument const& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (std::length_error const& error) {
        return std::string("length_error: ") + error.what();
    } catch (boost::system::system_error const& error) {
        return std::string(error.code().category().name()) + ": " + error.code().message();
    } catch (std::runtime_error const& error) {
        return std::string("runtime_error: ") + error.what();
    } catch (Vesk::Persistency::SignedContent::UnsignedContentException const&) {
        return "UnsignedContentException";
    } catch (Vesk::Persistency::SignedContent::InvalidSignatureException const&) {
        return "InvalidSignatureException";
    } catch (std::exception const& error) {
        return std::string("other: ") + error.what();
    }
}

/// A fresh P-521 private JWK with the key id.
inline std::string privateJwk(std::string_view kid)
{
    auto jwk = boost::json::parse(Vesk::Crypto::PrivateEcKey::generateRandom(Vesk::Crypto::ES512).serializeJwk());
    jwk.as_object()["kid"] = kid;
    return boost::json::serialize(jwk);
}

inline std::string publicJwkOf(std::string const& privateKeyJwk)
{
    return Vesk::Crypto::PrivateEcKey::loadFromJWK(privateKeyJwk, Vesk::Crypto::ES512).makePublicKey().serializeJwk();
}

inline std::string readFile(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool pythonCryptographyAvailable()
{
    return std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") == 0;
}

/// Runs a shell command; returns its exit status and what it printed.
inline std::pair<int, std::string> run(std::string const& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {-1, {}};
    char buffer[256];
    while (std::size_t const got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    int const status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

/// Runs the independent checker (tests/plugin_chunk.py) through Debian's interpreter.
inline std::pair<int, std::string> checker(std::string const& arguments)
{
    auto const script = Morvel::Testing::sourceDirectory() / "src/Persistency/tests/plugin_chunk.py";
    return run("/usr/bin/python3 '" + script.string() + "' " + arguments);
}

inline std::string quoted(std::filesystem::path const& path) { return "'" + path.string() + "'"; }

} // namespace RiffTesting
