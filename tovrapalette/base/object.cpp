/*
 * Implements the array and string objects, both made through CreateObject with one reference. An
 * array retains each object it adds or hands out and releases them all on removal; a string copies
 * its text into its own zero-terminated buffer, freed in the destructor.
 */
#include "tovrapalette/base/object.h"

#include <cstring>
#include <stdexcept>

namespace Orvane {

uint32_t OVArray::Create(OVArray** out) { return CreateObject(out); }

// A sized array starts with count null entries; the vector's allocation may throw, which becomes
// OV_NOMEMORY.
uint32_t OVArray::Create(uint32_t count, OVArray** out) {
  if (!out) return OV_INVALIDARG;
  *out = nullptr;
  try {
    return CreateObject(out, count);
  } catch (const std::bad_alloc&) {
    return OV_NOMEMORY;
  }
}

uint32_t OVArray::Add(OVObject* object) {
  if (!object) return OV_INVALIDARG;
  try {
    // The push comes before Retain, so a failed push leaves the count unchanged.
    m_aItems.push_back(object);
  } catch (const std::bad_alloc&) {
    return OV_NOMEMORY;
  }
  object->Retain();
  return OV_OK;
}

uint32_t OVArray::At(uint32_t index, OVObject** out) const {
  if (!out) return OV_INVALIDARG;
  if (index >= m_aItems.size()) throw std::out_of_range("vector [] access out of range");
  *out = m_aItems[index];
  // Entries of a sized array may be empty: hand them out as null without a reference.
  if (*out) (*out)->Retain();
  return OV_OK;
}

void OVArray::RemoveAll() {
  // Swapped out first, so the array is already empty while the releases run.
  std::vector<OVObject*> items;
  items.swap(m_aItems);
  for (OVObject* o : items)
    if (o) o->Release();
}

OVArray::~OVArray() { RemoveAll(); }

uint32_t AssignBytes(OVString* s, const char* text, uint32_t length) {
  char* bytes = new (std::nothrow) char[static_cast<size_t>(length) + 1];
  if (!bytes) return OV_NOMEMORY;
  if (length && text) std::memcpy(bytes, text, length);
  bytes[length] = '\0';
  s->m_pBytes = bytes;
  s->m_dwLength = length;
  return OV_OK;
}

uint32_t OVString::Create(OVString** out) { return Create("", 0, out); }

uint32_t OVString::Create(const char* text, OVString** out) {
  return Create(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, out);
}

uint32_t OVString::Create(const char* text, uint32_t length, OVString** out) {
  uint32_t r = CreateObject(out);
  if (r != OV_OK) return r;
  if (!text) length = 0;
  r = AssignBytes(*out, text, length);
  // On a failed copy the half-made string is released and null is returned with the error.
  if (r != OV_OK) {
    (*out)->Release();
    *out = nullptr;
  }
  return r;
}

OVString::~OVString() { delete[] m_pBytes; }

}  // namespace Orvane
