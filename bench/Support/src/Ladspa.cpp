/*
 * Loads a LADSPA shared object, picks one descriptor by label or index and turns its port table
 * into the base class's `ports`, with control inputs preset from their range hints. `instantiate`
 * does this in a fixed order: the ports first, then the plug-in's handle, then `connectAll`, which
 * needs both. The descriptor belongs to the loaded library, so `library` has to stay open until
 * the handle has been cleaned up. Connecting, activating and running are then thin calls through
 * the descriptor.
 */
#include "Bench/ReferencePlugin.h"

#include <ladspa.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace Vesk::Bench
{

struct LadspaPlugin::Library
{
    void* handle = nullptr;
    std::string path;
    LADSPA_Descriptor_Function descriptorAt = nullptr;

    // A constructor that throws gets no destructor call, which is why the missing-symbol branch
    // closes the handle itself.
    explicit Library(const std::string& name) : path(find(name))
    {
        // RTLD_NOW resolves the library's functions at load, so an unresolved one fails here and
        // not in the middle of a block; RTLD_LOCAL keeps its symbols from satisfying those of
        // libraries loaded later.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            throw std::runtime_error("cannot open LADSPA library " + path + ": " + ::dlerror());
        descriptorAt = reinterpret_cast<LADSPA_Descriptor_Function>(::dlsym(handle, "ladspa_descriptor"));
        if (descriptorAt == nullptr)
        {
            ::dlclose(handle);
            throw std::runtime_error(path + " has no ladspa_descriptor");
        }
    }
    ~Library() { ::dlclose(handle); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // A name containing a slash is taken as a path and not searched for. Otherwise the first
    // folder holding such a file wins: with LADSPA_PATH=/a:/b, /a is tried, then /b, then the
    // fixed folders.
    static std::string find(const std::string& name)
    {
        if (name.find('/') != std::string::npos)
            return name;
        std::vector<std::string> folders;
        if (const char* env = std::getenv("LADSPA_PATH"))
        {
            std::stringstream list(env);
            for (std::string folder; std::getline(list, folder, ':');)
                if (!folder.empty())
                    folders.push_back(folder);
        }
        for (const char* folder : {"/usr/lib/ladspa", "/usr/local/lib/ladspa", "/usr/lib/x86_64-linux-gnu/ladspa"})
            folders.emplace_back(folder);
        for (const std::string& folder : folders)
        {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (std::filesystem::exists(candidate))
                return candidate.string();
        }
        throw std::runtime_error("LADSPA library " + name + " is not installed (looked in LADSPA_PATH and /usr/lib/ladspa)");
    }

    const LADSPA_Descriptor* byIndex(unsigned long index) const
    {
        const LADSPA_Descriptor* d = descriptorAt(index);
        if (d == nullptr)
            throw std::runtime_error(path + " has no plug-in at index " + std::to_string(index));
        return d;
    }

    // Descriptors are numbered from 0 and the first null ends the list; the labels passed on the
    // way are collected for the error text.
    const LADSPA_Descriptor* byLabel(std::string_view label) const
    {
        std::string offered;
        for (unsigned long i = 0; const LADSPA_Descriptor* d = descriptorAt(i); ++i)
        {
            if (label == d->Label)
                return d;
            offered += (offered.empty() ? "" : ", ") + std::string(d->Label);
        }
        throw std::runtime_error(path + " has no plug-in labelled " + std::string(label) + "; it has " + offered);
    }
};

namespace
{

// The default a LADSPA port's range hint asks for (0 where it names none).
float defaultValue(const LADSPA_PortRangeHint& hint, double sampleRate)
{
    const LADSPA_PortRangeHintDescriptor h = hint.HintDescriptor;
    // With this hint the bounds are multiples of the sample rate: an upper bound of 0.5 becomes
    // 24000 at 48000 Hz.
    const double scale = LADSPA_IS_HINT_SAMPLE_RATE(h) ? sampleRate : 1.0;
    const double lo = hint.LowerBound * scale;
    const double hi = hint.UpperBound * scale;
    const auto between = [&](double towardsHigh) {
        // Interpolates the logarithms, which needs both bounds positive. For 20 .. 20000 the low
        // default (0.25) is about 112.5, where the linear formula gives 5015.
        if (LADSPA_IS_HINT_LOGARITHMIC(h) && lo > 0.0 && hi > 0.0)
            return std::exp(std::log(lo) * (1.0 - towardsHigh) + std::log(hi) * towardsHigh);
        return lo * (1.0 - towardsHigh) + hi * towardsHigh;
    };
    double value = 0.0;
    if (LADSPA_IS_HINT_DEFAULT_MINIMUM(h))
        value = lo;
    else if (LADSPA_IS_HINT_DEFAULT_LOW(h))
        value = between(0.25);
    else if (LADSPA_IS_HINT_DEFAULT_MIDDLE(h))
        value = between(0.5);
    else if (LADSPA_IS_HINT_DEFAULT_HIGH(h))
        value = between(0.75);
    else if (LADSPA_IS_HINT_DEFAULT_MAXIMUM(h))
        value = hi;
    else if (LADSPA_IS_HINT_DEFAULT_1(h))
        value = 1.0;
    else if (LADSPA_IS_HINT_DEFAULT_100(h))
        value = 100.0;
    else if (LADSPA_IS_HINT_DEFAULT_440(h))
        value = 440.0;
    else if (LADSPA_IS_HINT_BOUNDED_BELOW(h) && lo > 0.0)
        value = lo; // no default: the nearest value to 0 the range allows
    // Halves round away from zero: the middle of 0 .. 5 is 2.5 and becomes 3.
    if (LADSPA_IS_HINT_INTEGER(h))
        value = std::round(value);
    return static_cast<float>(value);
}

} // namespace

LadspaPlugin::LadspaPlugin(const std::string& file, std::string_view label, double sampleRate)
    : library(std::make_unique<Library>(file))
{
    instantiate(library->byLabel(label), sampleRate);
}

LadspaPlugin::LadspaPlugin(const std::string& file, unsigned long index, double sampleRate)
    : library(std::make_unique<Library>(file))
{
    instantiate(library->byIndex(index), sampleRate);
}

void LadspaPlugin::instantiate(const void* found, double sampleRate)
{
    const auto* d = static_cast<const LADSPA_Descriptor*>(found);
    descriptor = d;
    pluginName = d->Name;
    ports.resize(d->PortCount);
    for (unsigned long i = 0; i < d->PortCount; ++i)
    {
        const LADSPA_PortDescriptor pd = d->PortDescriptors[i];
        Port& p = ports[i];
        p.name = d->PortNames[i];
        p.input = LADSPA_IS_PORT_INPUT(pd);
        p.type = LADSPA_IS_PORT_AUDIO(pd) ? Port::Type::audio : Port::Type::control;
        if (p.type == Port::Type::control && p.input)
            p.value = defaultValue(d->PortRangeHints[i], sampleRate);
    }
    // LADSPA takes a whole number of hertz, so a fractional rate is truncated.
    handle = d->instantiate(d, static_cast<unsigned long>(sampleRate));
    if (handle == nullptr)
        throw std::runtime_error(pluginName + " refuses to instantiate at " + std::to_string(sampleRate) + " Hz");
    connectAll();
}

LadspaPlugin::~LadspaPlugin()
{
    const auto* d = static_cast<const LADSPA_Descriptor*>(descriptor);
    if (handle != nullptr)
    {
        // Deactivation is paired with activation, so an instance that never ran goes straight to
        // cleanup. Members are destroyed after this body, so the library is unloaded only once
        // cleanup has returned.
        if (isActive() && d->deactivate != nullptr)
            d->deactivate(handle);
        d->cleanup(handle);
    }
}

void LadspaPlugin::connect(std::uint32_t index, void* data)
{
    const auto* d = static_cast<const LADSPA_Descriptor*>(descriptor);
    d->connect_port(handle, index, static_cast<LADSPA_Data*>(data));
}

void LadspaPlugin::doActivate()
{
    const auto* d = static_cast<const LADSPA_Descriptor*>(descriptor);
    // LADSPA lets a plug-in leave its activate and deactivate callbacks null.
    if (d->activate != nullptr)
        d->activate(handle);
}

void LadspaPlugin::doRun(std::uint32_t frames)
{
    static_cast<const LADSPA_Descriptor*>(descriptor)->run(handle, frames);
}

} // namespace Vesk::Bench
