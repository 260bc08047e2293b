#pragma once
// Reference plug-ins hosted in the benchmark's own process, without a host
// framework: a LADSPA plug-in opened from its shared object, or an LV2 plug-in
// found through lilv. Both are instantiated at 48000 Hz by default.
//
// Every port is connected from the start: control inputs to their default
// values, control outputs and unconnected audio ports to the instance's own
// storage, so a benchmark connects only the buffers it uses:
//
//     Vesk::Bench::LadspaPlugin echo("tap_echo.so", "tap_stereo_echo");
//     echo.setControl("L Feedback [%]", 50.0f);
//     echo.connectAudio("Input Left", in);
//     echo.connectAudio("Output Left", out);
//     echo.run(64);
//
// Ports are named as the plug-in names them: LADSPA by port name, LV2 by port
// symbol. An unknown name, plug-in or library throws std::runtime_error with
// the names on offer. An instance is neither copied nor moved (plug-ins keep
// pointers to its buffers); hold it in a std::unique_ptr where needed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Bench
{

inline constexpr double referenceSampleRate = 48000.0;
// The largest block `run` accepts; the instance's own audio buffers hold it.
inline constexpr std::uint32_t referenceMaxFrames = 4096;

class ReferencePlugin
{
public:
    ReferencePlugin(const ReferencePlugin&) = delete;
    ReferencePlugin& operator=(const ReferencePlugin&) = delete;
    virtual ~ReferencePlugin();

    // The plug-in's own name (LADSPA Name, LV2 doap:name).
    const std::string& name() const { return pluginName; }
    // Names (LADSPA) or symbols (LV2) of every port, in port order.
    std::vector<std::string> portNames() const;

    // Sets a control input; takes effect at the next `run`.
    void setControl(std::string_view port, float value);
    // Reads a control port (an input's value or an output's last value).
    float control(std::string_view port) const;
    // Connects an audio (or CV) port to `frames` floats the caller owns.
    void connectAudio(std::string_view port, float* buffer);

    // Activates the instance (once; `run` does it if nobody did).
    void activate();
    // Runs one block of 1 .. referenceMaxFrames frames.
    void run(std::uint32_t frames);

protected:
    struct Port
    {
        std::string name;
        enum class Type { audio, control, other } type = Type::other;
        bool input = false;
        float value = 0.0f;             // control storage
        std::vector<float> ownBuffer;   // audio storage until the caller connects one
    };

    ReferencePlugin() = default;
    // Called once the derived class has filled `ports`: connects them all.
    void connectAll();
    Port& port(std::string_view name);
    const Port& port(std::string_view name) const;
    bool isActive() const { return active; }

    virtual void connect(std::uint32_t index, void* data) = 0;
    virtual void doActivate() = 0;
    virtual void doRun(std::uint32_t frames) = 0;

    std::string pluginName;
    std::vector<Port> ports;

private:
    bool active = false;
};

class LadspaPlugin final : public ReferencePlugin
{
public:
    // `library` is a path, or a file name looked up in LADSPA_PATH and the
    // usual folders (/usr/lib/ladspa, /usr/local/lib/ladspa, …).
    LadspaPlugin(const std::string& library, std::string_view label, double sampleRate = referenceSampleRate);
    LadspaPlugin(const std::string& library, unsigned long index, double sampleRate = referenceSampleRate);
    ~LadspaPlugin() override;

private:
    struct Library;
    void instantiate(const void* descriptor, double sampleRate);

    void connect(std::uint32_t index, void* data) override;
    void doActivate() override;
    void doRun(std::uint32_t frames) override;

    std::unique_ptr<Library> library;
    const void* descriptor = nullptr; // const LADSPA_Descriptor*
    void* handle = nullptr;
};

class Lv2Plugin final : public ReferencePlugin
{
public:
    // Instantiates the plug-in with the URID map and unmap, the options
    // (sample rate, block lengths, sequence size), bounded block length and a
    // worker whose work runs synchronously inside the plug-in's request.
    explicit Lv2Plugin(std::string_view uri, double sampleRate = referenceSampleRate);
    ~Lv2Plugin() override;

private:
    struct Host;

    void connect(std::uint32_t index, void* data) override;
    void doActivate() override;
    void doRun(std::uint32_t frames) override;

    std::unique_ptr<Host> host;
};

} // namespace Vesk::Bench
