// The analysis scans of a track: the length and automatic cue points (first scan), the tempo, beat
// grid and peaks (second scan), and the one tempo extractor they share.

#include "recordcase/track.h"

namespace Orvane::Recordcase {

OrvaneSDK::CtovraBPMExtract* OVTrackImpl::m_pBpmExtract = nullptr;

int OVTrack::Initialize() { return 3; }

int OVTrack::Uninitialize() { return 3; }

int OVTrackImpl::FirstScan() { return 3; }

int OVTrackImpl::SecondScan(std::atomic<int32_t>*) { return 3; }

}  // namespace Orvane::Recordcase
