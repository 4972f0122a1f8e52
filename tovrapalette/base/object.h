#pragma once
// Reference-counted root of every data object handed between threads, and the two small
// containers built on it.

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace Orvane {

// Results of the library's operations and of every Create function.
enum : uint32_t {
  OV_OK = 0,
  OV_FAILURE = 1,
  OV_NOMEMORY = 2,
  OV_NOTSUPPORTED = 3,
  OV_INVALIDARG = 4,
  OV_NOTFOUND = 5,
  OV_EXISTS = 6,
};

class OVObject {
 public:
  OVObject() = default;
  OVObject(const OVObject&) = delete;
  OVObject& operator=(const OVObject&) = delete;

  virtual int IsEqual(const OVObject* other) const { return other == this; }
  virtual int32_t RetainCount() const { return m_lRefCount.load(std::memory_order_acquire); }
  virtual void Retain() { m_lRefCount.fetch_add(1, std::memory_order_relaxed); }
  virtual void Release() {
    if (m_lRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  virtual void init() {}
  virtual ~OVObject() = default;

 private:
  std::atomic<int32_t> m_lRefCount{1};
};

// The common steps of every Create(..., T** out): 4 for a null out-pointer, null first, 2 when
// allocation fails, else the new object with one reference.
template <typename T, typename... Args>
uint32_t CreateObject(T** out, Args&&... args) {
  if (!out) return OV_INVALIDARG;
  *out = nullptr;
  T* p = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!p) return OV_NOMEMORY;
  *out = p;
  return OV_OK;
}

class OVArray : public OVObject {
 public:
  static uint32_t Create(OVArray** out);
  static uint32_t Create(uint32_t count, OVArray** out);

  uint32_t Add(OVObject* object);
  uint32_t Count() const { return static_cast<uint32_t>(m_aItems.size()); }
  // Throws std::out_of_range("vector [] access out of range") for an index past the end.
  uint32_t At(uint32_t index, OVObject** out) const;
  void RemoveAll();

  ~OVArray() override;

  OVArray() = default;
  explicit OVArray(uint32_t count) : m_aItems(count, nullptr) {}

 private:
  std::vector<OVObject*> m_aItems;
};

class OVString : public OVObject {
 public:
  static uint32_t Create(OVString** out);
  static uint32_t Create(const char* text, OVString** out);
  static uint32_t Create(const char* text, uint32_t length, OVString** out);

  virtual uint32_t Length() const { return m_dwLength; }
  virtual const char* cString() const { return m_pBytes ? m_pBytes : ""; }

  ~OVString() override;

  OVString() = default;

 private:
  uint32_t m_dwLength = 0;
  char* m_pBytes = nullptr;
  friend uint32_t AssignBytes(OVString*, const char*, uint32_t);
};

}  // namespace Orvane
