/*
 * Sends the static USB calls to one backend: the one installed with SetBackend, or the platform's
 * own while none is set. The pointer is an atomic exchanged with acquire-release ordering, so a
 * thread that connects after another thread set a backend sees that backend fully built. Backend()
 * reads it again on each call.
 */
#include "tovrapalette/usb/usb.h"

#include <atomic>

namespace OrvaneSDK {

namespace {
std::atomic<ItovraUsbBackend*> g_pBackend{nullptr};

ItovraUsbBackend* Backend() {
  ItovraUsbBackend* b = g_pBackend.load(std::memory_order_acquire);
  return b ? b : CtovraUsb::PlatformBackend();
}
}  // namespace

ItovraUsbBackend* CtovraUsb::SetBackend(ItovraUsbBackend* backend) {
  return g_pBackend.exchange(backend, std::memory_order_acq_rel);
}

CtovraUsb* CtovraUsb::Connect(UsbDataCallback callback, void* user, uint16_t vendorId, uint16_t productId, int flag) {
  (void)flag;
  return Backend()->Connect(callback, user, vendorId, productId);
}

void CtovraUsb::RegisterUsbNotification(ItovraCommandTarget* target, uint16_t vendorId, uint16_t productId) {
  Backend()->RegisterUsbNotification(target, vendorId, productId);
}

void CtovraUsb::UnregisterUsbNotification() { Backend()->UnregisterUsbNotification(); }

}  // namespace OrvaneSDK
