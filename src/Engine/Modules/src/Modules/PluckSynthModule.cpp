/*
 * Defines the controls of a plucked-string synthesiser and manages its number of voices. Tone
 * controls sit in the settings object shared with the processor, while the voice count comes from
 * m_voices, whose properties are handed to ModuleFrame. The callback attached to m_voices rebuilds
 * the processor, and buildProcessor in turn tells m_voices the settings in use before asking how
 * many voices to allocate.
 */
#include "Engine/Modules/PluckSynthModule.h"

#include "Engine/Processors/PluckSynthProcessor.h"
#include "Logging/Logging.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

namespace ids = karplusstrongmodule::param_ids;

/// The two time laws: one tenth of the range at mid travel (h = 81).
LogScaler tenthAtMidTravel(float maximum) { return LogScaler({0.0f, maximum}, maximum / 10.0f); }

// Takes the type-erased ValueFormatter, so formatters with different decimals and sign options fit
// one plain function.
FloatParameter* addLinear(Parameters& list, std::string_view name, std::string_view id, float value, float minimum,
                          float maximum, ParameterUnit unit, ValueFormatter<DenormalisedValue<float>> formatter)
{
    return list
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{value}, std::move(unit),
                                      LinearScaler{{minimum, maximum}}, std::move(formatter))
        .get();
}

} // namespace

// Some names differ from their ids: Excitation is registered as ids::energyFeed and Interval as
// ids::transpose, so look for both when tracing a control. At mid travel Attack stands at 100 ms
// of 1000 and Release at 1000 ms of 10000.
KarplusStrongGeneratorModuleSettings::KarplusStrongGeneratorModuleSettings()
    : pluckMode(parameters
                    .addParameter<EnumParameter>("Pluck mode", ids::pluckMode, 0u,
                                                 std::vector<std::string>{"White Round Robin", "White Fixed", "Pink",
                                                                          "Brown", "Triangle", "Saw", "Square",
                                                                          "Spike"})
                    .get()),
      resonance(addLinear(parameters, "Resonance", ids::resonance, 25.0f, 0.0f, 100.0f, ParameterUnit{},
                          FixedDecimalValueFormatter<Decimals<1>, false>())),
      offset(addLinear(parameters, "Offset", ids::offset, 12.0f, -36.0f, 36.0f, "",
                       FixedDecimalValueFormatter<Decimals<1>, true>())),
      attack(parameters
                 .addParameter<FloatParameter>("Attack", ids::attackTime, DenormalisedValue<float>{0.0f}, "ms",
                                               tenthAtMidTravel(1000.0f), SignificantDigitsFormatter_<Decimals<4>>{})
                 .get()),
      excitation(addLinear(parameters, "Excitation", ids::energyFeed, 0.0f, 0.0f, 100.0f, "",
                           FixedDecimalValueFormatter<Decimals<1>, false>())),
      hold(addLinear(parameters, "Hold", ids::hold, 100.0f, 0.0f, 100.0f, "",
                     FixedDecimalValueFormatter<Decimals<1>, false>())),
      damper(addLinear(parameters, "Damper", ids::damper, 50.0f, 0.0f, 100.0f, "%",
                       FixedDecimalValueFormatter<Decimals<1>, false>())),
      release(parameters
                  .addParameter<FloatParameter>("Release", ids::releaseTime, DenormalisedValue<float>{50.0f}, "ms",
                                                tenthAtMidTravel(10000.0f), SignificantDigitsFormatter_<Decimals<4>>{})
                  .get()),
      fineTune(parameters.addParameter<IntegerParameter>("Fine Tune", ids::fineTune, 0, -200, 200, "cents").get()),
      interval(parameters.addParameter<IntegerParameter>("Interval", ids::transpose, 0, -24, 24, "").get()),
      volume(addLinear(parameters, "Volume", ids::volume, -6.0f, -60.0f, 18.0f, "dB",
                       FixedDecimalValueFormatter<Decimals<1>, true>())),
      dynamicRange(addLinear(parameters, "Dynamic Range", ids::dynamicRange, -36.0f, -72.0f, 0.0f, "dB",
                             FixedDecimalValueFormatter<Decimals<1>, true>()))
{
}

KarplusStrongGeneratorModule::KarplusStrongGeneratorModule()
    : KarplusStrongGeneratorModule(std::make_shared<KarplusStrongGeneratorModuleSettings const>(),
                                   WavetableGenerator(24, 10000))
{
}

// The base takes voices.properties() before the members are initialised, thus before `voices` is
// moved into m_voices.
KarplusStrongGeneratorModule::KarplusStrongGeneratorModule(
    std::shared_ptr<KarplusStrongGeneratorModuleSettings const> settings, WavetableGenerator voices)
    : ModuleFrame(kindId, parametersOf(settings), voices.properties()),
      m_settings(std::move(settings)),
      m_voices(std::move(voices))
{
    // Attached to the member, not the moved-from argument. The callback holds a raw `this`, so the
    // module must not move or die while m_voices can still call it. buildProcessor calls
    // m_voices.configured, which would recurse if it fired this callback itself.
    m_voices.attach([this](ProcessingSettings const& processing) { setProcessor(buildProcessor(processing), processing); });
}

std::shared_ptr<Processor> KarplusStrongGeneratorModule::buildProcessor(ProcessingSettings const& settings)
{
    m_voices.configured(settings);
    auto const wanted = m_voices.maxVoices();
    // The comparison stays in 64 bits and the cast to size_t comes after the limit, so a huge
    // request is cut down rather than truncated. A request equal to the limit passes without a
    // warning; a larger one is logged, and the count held by m_voices is not changed here.
    auto const voices = std::min<std::uint64_t>(wanted, MaxAllocatedVoices);
    if (voices < wanted) {
        VESK_LOG_WARN << "Pluck Synth: MaxVoices " << wanted << " is more than a processor allocates; it plays "
                      << voices << " voices";
    }
    return std::make_shared<WavetableGeneratorProcessor>(m_settings, settings, static_cast<std::size_t>(voices));
}

} // namespace Vesk::Engine
