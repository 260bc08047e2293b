#pragma once

#include <array>
#include <cstdint>
#include <string_view>

/// The reverb's two constant tables: the room programs ("Room Type") and the
/// pitch sets of the effect stage ("Effect Type"). Rows are in option order.
namespace Vesk::Reverb {

/// One room program; the engine copies the whole row when it switches.
struct ProgramRecord {
    std::string_view name;
    float outputGain;         ///< wet output scale K
    float crossMixAngle;      ///< sets the cross-mix pair
    float modulationDepth;    ///< default modulation depth (fraction)
    float modulationRate;     ///< Hz
    float tankInputGain;      ///< scale of each diffused input before summing
    float lowBandGain;        ///< low-band network input scale
    float highBandGain;       ///< high-band network input scale
    float lowBandDecay;       ///< ms
    float highBandDecay;      ///< ms
    float crossover;          ///< Hz
    std::uint64_t inputStages;
    float inputFeedback;
    std::uint64_t inputShortest; ///< samples
    float inputRatio;            ///< longest / shortest input stage
    float inputCurve;
    float inputDamping;          ///< Hz
    std::uint64_t outputStages;
    float outputFeedback;
    std::uint64_t outputShortest; ///< samples
    float outputRatio;
    float outputCurve;
    float outputDamping;          ///< Hz
    float lowBandSize;            ///< times the rate / 330 gives samples
    float highBandSize;
    float sizeSpread;             ///< longest / shortest network line
    float lineCurve;              ///< exponent control of the line-length curve
    float earlyReflectionLevel;
    float networkInputLevel;      ///< at or below 1.585e-5 the networks are skipped
    float networkDamping;         ///< Hz
    float toneHighPass;           ///< Hz
    float tonePeakFrequency;      ///< Hz
    float tonePeakQ;
    float tonePeakGain;           ///< dB
    float toneLowPass;            ///< Hz
};

/// One pitch set: the shifter's feedback and eight shifts in semitones.
struct PitchSetRecord {
    std::string_view name;
    float feedback;
    std::array<float, 8> shifts;
};

extern std::array<ProgramRecord, 7> const c_progSet;
extern std::array<PitchSetRecord, 17> const c_pitchSet;

} // namespace Vesk::Reverb
