#pragma once

// Byte helpers and a comparable outcome text for the RIFF and host-block tests.

#include "Persistency/Riff.h"

#include <boost/system/system_error.hpp>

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

/// "ok", or the failure's class and message: "InvalidFile: …",
/// "invalid_argument: …", "length_error: …", "runtime_error: …", or
/// "<category>: <code message>" for a JSON error.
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
    } catch (std::exception const& error) {
        return std::string("other: ") + error.what();
    }
}

} // namespace RiffTesting
