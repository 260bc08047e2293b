/*
 * Hosts an LV2 plug-in found by URI in a lilv world shared by the process. The constructor builds
 * the features, checks them against what the plug-in requires, fills `ports` and the atom buffers,
 * instantiates, and only then connects, since connecting needs the instance. Each block resets the
 * atom outputs, runs the plug-in and hands back the responses of any work it scheduled. `Host`
 * owns everything the plug-in may keep pointers to, so it stays at one heap address and outlives
 * the instance.
 */
#include "Bench/ReferencePlugin.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace Vesk::Bench
{

namespace
{

// One lilv world for the process, with every installed bundle loaded: loading
// parses all the plug-ins' descriptions, so it is done once.
LilvWorld* world()
{
    // Never freed, so the `LilvPlugin` pointers taken from it stay valid for the rest of the
    // process.
    static LilvWorld* const w = [] {
        LilvWorld* created = lilv_world_new();
        lilv_world_load_all(created);
        return created;
    }();
    return w;
}

// The URID map shared by every instance (plug-ins may keep URIDs in statics).
class UridMap
{
public:
    // Returns the same id for the same URI. Ids count from 1, because LV2 reserves 0 for "no
    // URID": the first URI gets id 1 and sits in `uris[0]`, where `unmap(1)` finds it.
    LV2_URID map(const char* uri)
    {
        const std::scoped_lock lock(mutex);
        auto [it, added] = ids.try_emplace(uri, static_cast<LV2_URID>(uris.size() + 1));
        // Rehashing an unordered_map does not move its keys and nothing here erases one, so these
        // pointers, and the strings `unmap` returns, stay valid.
        if (added)
            uris.push_back(&it->first);
        return it->second;
    }
    const char* unmap(LV2_URID id)
    {
        const std::scoped_lock lock(mutex);
        return id >= 1 && id <= uris.size() ? uris[id - 1]->c_str() : nullptr;
    }

    static UridMap& shared()
    {
        static UridMap m;
        return m;
    }

private:
    // Held for the whole of `map`, so that an id and its slot in `uris` appear together.
    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<const std::string*> uris;
};

// The handle is ignored because all instances share one map, which is why `Host` passes nullptr
// for it.
LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri) { return UridMap::shared().map(uri); }
const char* unmapUri(LV2_URID_Unmap_Handle, LV2_URID id) { return UridMap::shared().unmap(id); }

// Frees a lilv node at the end of a scope.
struct Node
{
    LilvNode* node;
    explicit Node(LilvNode* n) : node(n) {}
    ~Node() { lilv_node_free(node); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
};

// Also announced to the plug-in as the sequence size, so buffer and option change together. The
// storage is counted in 64-bit words: 8192 / 8 = 1024.
constexpr std::size_t atomCapacity = 8192; // bytes of each atom port's buffer

} // namespace

struct Lv2Plugin::Host
{
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    // Stays null when the plug-in offers no worker interface, and until instantiation has
    // finished.
    const LV2_Worker_Interface* worker = nullptr;

    // Feature data; the plug-in may keep pointers to all of it.
    LV2_URID_Map map{nullptr, mapUri};
    LV2_URID_Unmap unmap{nullptr, unmapUri};
    // The options hold the addresses of this and the next four fields, so these must be members
    // and not locals of `buildFeatures`.
    float rate = 0.0f;
    std::int32_t minBlock = 1;
    std::int32_t maxBlock = static_cast<std::int32_t>(referenceMaxFrames);
    std::int32_t nominalBlock = 64;
    std::int32_t sequenceSize = static_cast<std::int32_t>(atomCapacity);
    std::vector<LV2_Options_Option> options;
    // Carries the host's own address, which the plug-in hands back to `scheduleWork`; a copied or
    // moved `Host` would leave it pointing at the old one.
    LV2_Worker_Schedule schedule{this, scheduleWork};
    std::vector<LV2_Feature> featureStorage;
    std::vector<const LV2_Feature*> features;

    // Worker responses, delivered after the block that asked for the work.
    std::deque<std::vector<std::uint8_t>> responses;

    // Atom port buffers (8-byte aligned), by port index; outputs are reset
    // to an empty chunk before each block.
    struct AtomBuffer
    {
        std::uint32_t index;
        bool input;
        std::vector<std::uint64_t> storage;
        LV2_Atom* atom() { return reinterpret_cast<LV2_Atom*>(storage.data()); }
    };
    std::vector<AtomBuffer> atoms;

    ~Host()
    {
        // Runs before the members are destroyed, so the features and atom buffers still exist
        // while the plug-in cleans up.
        if (instance != nullptr)
            lilv_instance_free(instance);
    }

    // The work runs at once, in the block that schedules it (a synchronous
    // worker, as an offline host runs it).
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data)
    {
        Host& host = *static_cast<Host*>(handle);
        // `worker` is set after instantiation, so work requested earlier than that is turned down
        // as well.
        if (host.worker == nullptr || host.worker->work == nullptr)
            return LV2_WORKER_ERR_UNKNOWN;
        return host.worker->work(lilv_instance_get_handle(host.instance), respond, &host, size, data);
    }

    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data)
    {
        // The bytes are copied because `data` is only sure to be valid during this call, while
        // delivery waits until the block has run.
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        static_cast<Host*>(handle)->responses.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }

    void deliverResponses()
    {
        if (worker == nullptr)
            return;
        LV2_Handle h = lilv_instance_get_handle(instance);
        // A `work_response` that schedules more work appends to this queue, and the loop delivers
        // that too before `end_run`.
        while (!responses.empty())
        {
            std::vector<std::uint8_t> response = std::move(responses.front());
            responses.pop_front();
            if (worker->work_response != nullptr)
                worker->work_response(h, static_cast<uint32_t>(response.size()), response.data());
        }
        // Called after each block, even when no response was waiting.
        if (worker->end_run != nullptr)
            worker->end_run(h);
    }

    // Meant to be called once per host, since it appends. The order matters: `options` must be
    // complete before its data pointer goes into `featureStorage`, and `featureStorage` must be
    // complete before `features` points at its elements, because growing either vector could move
    // them.
    void buildFeatures(float sampleRate)
    {
        rate = sampleRate;
        const auto option = [&](const char* key, const char* type, std::uint32_t size, const void* value) {
            options.push_back({LV2_OPTIONS_INSTANCE, 0, mapUri(nullptr, key), size, mapUri(nullptr, type), value});
        };
        option(LV2_PARAMETERS__sampleRate, LV2_ATOM__Float, sizeof(float), &rate);
        option(LV2_BUF_SIZE__minBlockLength, LV2_ATOM__Int, sizeof(std::int32_t), &minBlock);
        option(LV2_BUF_SIZE__maxBlockLength, LV2_ATOM__Int, sizeof(std::int32_t), &maxBlock);
        option(LV2_BUF_SIZE__nominalBlockLength, LV2_ATOM__Int, sizeof(std::int32_t), &nominalBlock);
        option(LV2_BUF_SIZE__sequenceSize, LV2_ATOM__Int, sizeof(std::int32_t), &sequenceSize);
        // The zeroed entry ends the option array, as the null pointer below ends the feature list.
        options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});

        featureStorage = {
            {LV2_URID__map, &map},
            {LV2_URID__unmap, &unmap},
            {LV2_OPTIONS__options, options.data()},
            {LV2_BUF_SIZE__boundedBlockLength, nullptr},
            {LV2_WORKER__schedule, &schedule},
        };
        for (const LV2_Feature& f : featureStorage)
            features.push_back(&f);
        features.push_back(nullptr);
    }

    bool supports(const char* uri) const
    {
        // These two are accepted by name alone; they have no entry in `featureStorage`.
        if (std::strcmp(uri, LV2_CORE__isLive) == 0 || std::strcmp(uri, LV2_CORE__hardRTCapable) == 0)
            return true;
        for (const LV2_Feature& f : featureStorage)
            if (std::strcmp(uri, f.URI) == 0)
                return true;
        return false;
    }

    void resetOutputs()
    {
        for (AtomBuffer& b : atoms)
            if (!b.input)
            {
                // On an output the atom header tells the plug-in how much room follows it: 8192 -
                // 8 = 8184 bytes. The plug-in overwrites it with the type and size of what it
                // wrote, so without a reset the next block would take the last result's size for
                // its capacity.
                b.atom()->type = mapUri(nullptr, LV2_ATOM__Chunk);
                b.atom()->size = atomCapacity - sizeof(LV2_Atom);
            }
    }
};

Lv2Plugin::Lv2Plugin(std::string_view uri, double sampleRate) : host(std::make_unique<Host>())
{
    LilvWorld* w = world();
    const Node uriNode(lilv_new_uri(w, std::string(uri).c_str()));
    host->plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(w), uriNode.node);
    if (host->plugin == nullptr)
        throw std::runtime_error("LV2 plug-in " + std::string(uri) + " is not installed (looked in LV2_PATH and /usr/lib/lv2)");
    const LilvPlugin* plugin = host->plugin;
    {
        const Node n(lilv_plugin_get_name(plugin));
        pluginName = n.node != nullptr ? lilv_node_as_string(n.node) : std::string(uri);
    }

    host->buildFeatures(static_cast<float>(sampleRate));
    // Checked before instantiating so that the error can name each missing feature, where a failed
    // instantiation gives no reason.
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    std::string missing;
    LILV_FOREACH (nodes, i, required)
    {
        const char* feature = lilv_node_as_uri(lilv_nodes_get(required, i));
        if (!host->supports(feature))
            missing += std::string(missing.empty() ? "" : ", ") + feature;
    }
    // Freed before the throw below, because this list is not held by a `Node`.
    lilv_nodes_free(required);
    if (!missing.empty())
        throw std::runtime_error(pluginName + " requires features this host lacks: " + missing);

    const Node audioClass(lilv_new_uri(w, LV2_CORE__AudioPort));
    const Node cvClass(lilv_new_uri(w, LV2_CORE__CVPort));
    const Node controlClass(lilv_new_uri(w, LV2_CORE__ControlPort));
    const Node atomClass(lilv_new_uri(w, LV2_ATOM__AtomPort));
    const Node inputClass(lilv_new_uri(w, LV2_CORE__InputPort));

    const std::uint32_t count = lilv_plugin_get_num_ports(plugin);
    std::vector<float> defaults(count), minimums(count);
    lilv_plugin_get_port_ranges_float(plugin, minimums.data(), nullptr, defaults.data());
    ports.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const LilvPort* lp = lilv_plugin_get_port_by_index(plugin, i);
        Port& p = ports[i];
        p.name = lilv_node_as_string(lilv_port_get_symbol(plugin, lp));
        p.input = lilv_port_is_a(plugin, lp, inputClass.node);
        if (lilv_port_is_a(plugin, lp, audioClass.node) || lilv_port_is_a(plugin, lp, cvClass.node))
            p.type = Port::Type::audio;
        else if (lilv_port_is_a(plugin, lp, controlClass.node))
        {
            p.type = Port::Type::control;
            // lilv reports a range value the plug-in does not state as NaN. A port with no default
            // but a minimum of 20 starts at 20; with neither it starts at 0.
            p.value = !std::isnan(defaults[i]) ? defaults[i] : !std::isnan(minimums[i]) ? minimums[i] : 0.0f;
        }
        else if (lilv_port_is_a(plugin, lp, atomClass.node))
            host->atoms.push_back({i, p.input, std::vector<std::uint64_t>(atomCapacity / sizeof(std::uint64_t))});
        else
            throw std::runtime_error(pluginName + ": port \"" + p.name + "\" has a type this host does not know");
    }

    // If this or a later step throws, `~Lv2Plugin` does not run, but the `host` member is still
    // destroyed and frees the instance if there is one.
    host->instance = lilv_plugin_instantiate(plugin, sampleRate, host->features.data());
    if (host->instance == nullptr)
        throw std::runtime_error(pluginName + " refuses to instantiate at " + std::to_string(sampleRate) + " Hz");
    host->worker = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(host->instance, LV2_WORKER__interface));

    connectAll();
    for (Host::AtomBuffer& b : host->atoms)
    {
        if (b.input)
        {
            // An empty sequence: no events.
            auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(b.atom());
            seq->atom.type = mapUri(nullptr, LV2_ATOM__Sequence);
            // The size counts what follows the atom header, here the 8-byte sequence body alone.
            // Nothing in this host writes to the inputs later, so one setup serves every block.
            seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
            seq->body.unit = 0;
            seq->body.pad = 0;
        }
        connect(b.index, b.storage.data());
    }
}

Lv2Plugin::~Lv2Plugin()
{
    // Has to come before `host` is destroyed, which frees the instance. An instance that never ran
    // was not activated and is only freed.
    if (isActive())
        lilv_instance_deactivate(host->instance);
}

void Lv2Plugin::connect(std::uint32_t index, void* data) { lilv_instance_connect_port(host->instance, index, data); }

void Lv2Plugin::doActivate() { lilv_instance_activate(host->instance); }

void Lv2Plugin::doRun(std::uint32_t frames)
{
    // The order is part of the protocol: capacities are set before the plug-in writes, and
    // responses are delivered after its run in the same block.
    host->resetOutputs();
    lilv_instance_run(host->instance, frames);
    host->deliverResponses();
}

} // namespace Vesk::Bench
