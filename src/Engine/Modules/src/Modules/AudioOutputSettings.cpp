/*
 * Registers the audio output's volume and mute parameters and one level observable per channel,
 * and keeps a plain pointer to each for direct access. The lists own the objects, so the pointers
 * are good only as long as the lists.
 */
#include "Engine/Modules/AudioOutputSettings.h"

#include <string>

namespace Vesk::Engine {

AudioOutputParameters::AudioOutputParameters()
    : mainVolume(parameters
                     .addParameter<FloatParameter>("Main Volume", mainVolumeId, DenormalisedValue<float>{0.0f}, "dB",
                                                   LogDecibelValueConversion<Decimals<1>>{{-72.0f, 18.0f}, -12.0f})
                     .get()),
      mute(parameters.addParameter<BooleanParameter>("Mute", muteId, true).get())
{
}

AudioOutputObservables::AudioOutputObservables()
{
    // Levels start at the bottom of this range, -100 dB, which lies below the volume's lowest
    // setting of -72 dB.
    MinMax<float> const range{-100.0f, 18.0f};
    for (std::size_t channel = 0; channel < Channels; ++channel) {
        // Counts from zero: the first channel is "Output Level 0" with the id "LVL_0".
        auto const number = std::to_string(channel);
        levels[channel] = observables
                              .addObservable<FloatObservable>("Output Level " + number, "LVL_" + number,
                                                              DenormalisedValue<float>{-100.0f}, "dB",
                                                              LogScaler(range, -12.0f),
                                                              DecibelDisplayValue<Decimals<1>>{range})
                              .get();
    }
}

} // namespace Vesk::Engine
