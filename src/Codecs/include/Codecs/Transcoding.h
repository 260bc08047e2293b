#pragma once

#include "Streams/SeekableIStream.h"
#include "Streams/SeekableOStream.h"

namespace Vesk::Codecs::transcoding
{
// Transcodes a mono or stereo 16- or 24-bit PCM WAV into FLAC without
// rescaling. For plain RIFF input the "fmt ", "data" (header only) and
// "smpl" chunks travel along as "riff" APPLICATION blocks, after one holding
// the form type "WAVE". Throws when the input is unsupported or truncated and
// when encoding or writing fails.
void wavToFlac(Streams::SeekableIStream input, Streams::SeekableOStream output);
} // namespace Vesk::Codecs::transcoding
