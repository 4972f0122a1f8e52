#pragma once
// A named library object: tracks, playlists, sources and cues.

#include <string>

#include "tovrapalette/base/object.h"

namespace Orvane::Recordcase {

class OVIdentity : public OVObject {
 public:
  // The name's text, valid until the name changes.
  virtual const char* Name() { return m_strName.c_str(); }
  virtual void SetName(const char* name) { m_strName = name ? name : ""; }

 protected:
  std::string m_strName;
};

}  // namespace Orvane::Recordcase
