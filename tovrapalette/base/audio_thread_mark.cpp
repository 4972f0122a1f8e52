/*
 * Holds the process-wide hook pointer, null until a test stores one.
 */
#include "tovrapalette/base/audio_thread_mark.h"

namespace OrvaneSDK {

std::atomic<AudioThreadMarkFn> g_pfnAudioThreadMark{nullptr};

}  // namespace OrvaneSDK
