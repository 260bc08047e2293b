/*
 * Drives a plugin through ports looked up by name. connectAll binds audio ports to buffers held
 * here and control ports to their value fields; connectAudio can then replace an audio binding,
 * and setControl writes the value without connecting again. An unknown name or wrong port type
 * throws, as does a block length that run() rejects before it activates.
 */
#include "Bench/ReferencePlugin.h"

#include <stdexcept>
#include <utility>

namespace Vesk::Bench
{

ReferencePlugin::~ReferencePlugin() = default;

std::vector<std::string> ReferencePlugin::portNames() const
{
    std::vector<std::string> names;
    names.reserve(ports.size());
    for (const Port& p : ports)
        names.push_back(p.name);
    return names;
}

void ReferencePlugin::connectAll()
{
    for (std::uint32_t i = 0; i < ports.size(); ++i)
    {
        Port& p = ports[i];
        if (p.type == Port::Type::audio)
        {
            // Sized for the longest block run() accepts; calling connectAll again zeroes it and
            // undoes an earlier connectAudio.
            p.ownBuffer.assign(referenceMaxFrames, 0.0f);
            connect(i, p.ownBuffer.data());
        }
        else if (p.type == Port::Type::control)
            connect(i, &p.value);
    }
}

const ReferencePlugin::Port& ReferencePlugin::port(std::string_view name) const
{
    for (const Port& p : ports)
        if (p.name == name)
            return p;
    // Reached only when no name matched; ports in and out are listed as "in", "out".
    std::string offered;
    for (const Port& p : ports)
        offered += (offered.empty() ? "\"" : ", \"") + p.name + "\"";
    throw std::runtime_error(pluginName + " has no port \"" + std::string(name) + "\"; its ports are " + offered);
}

ReferencePlugin::Port& ReferencePlugin::port(std::string_view name)
{
    return const_cast<Port&>(std::as_const(*this).port(name));
}

void ReferencePlugin::setControl(std::string_view name, float value)
{
    Port& p = port(name);
    if (p.type != Port::Type::control || !p.input)
        throw std::runtime_error(pluginName + ": port \"" + p.name + "\" is not a control input");
    p.value = value;
}

float ReferencePlugin::control(std::string_view name) const
{
    const Port& p = port(name);
    if (p.type != Port::Type::control)
        throw std::runtime_error(pluginName + ": port \"" + p.name + "\" is not a control port");
    return p.value;
}

void ReferencePlugin::connectAudio(std::string_view name, float* buffer)
{
    Port& p = port(name);
    if (p.type != Port::Type::audio)
        throw std::runtime_error(pluginName + ": port \"" + p.name + "\" is not an audio port");
    // The port's index is its distance from the start of the vector, so the third port gives 2.
    connect(static_cast<std::uint32_t>(&p - ports.data()), buffer);
}

void ReferencePlugin::activate()
{
    if (!active)
        doActivate();
    // Set after doActivate, so if that throws, the next run() tries again.
    active = true;
}

void ReferencePlugin::run(std::uint32_t frames)
{
    if (frames == 0 || frames > referenceMaxFrames)
        throw std::runtime_error(pluginName + ": a block holds 1 to " + std::to_string(referenceMaxFrames) + " frames");
    activate();
    doRun(frames);
}

} // namespace Vesk::Bench
