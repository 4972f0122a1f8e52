/*
 * Fans one sample clock out to a fixed array of clients whose empty entries are null. Start, stop
 * and frames go to every non-null entry in array order.
 */
#include "tovrapalette/device/sample_clock.h"

namespace OrvaneSDK {

int CtovraSampleClockMux::OnStart(const CtovraSampleClockDriver* driver) {
  // Every client is started even after one refused, and any non-zero answer counts as ready.
  bool ready = true;
  for (unsigned long i = 0; i < m_dwCapacity; ++i)
    if (m_ppClients[i] && !m_ppClients[i]->OnStart(driver)) ready = false;
  return ready ? 1 : 0;
}

void CtovraSampleClockMux::OnStop() {
  for (unsigned long i = 0; i < m_dwCapacity; ++i)
    if (m_ppClients[i]) m_ppClients[i]->OnStop();
}

void CtovraSampleClockMux::OnFrame(const CtovraSampleClockDriver* driver, CtovraSampleClockClient**) {
  // Each client gets the array from its second entry, or null with capacity 1; the incoming list
  // is ignored.
  CtovraSampleClockClient** rest = m_dwCapacity > 1 ? m_ppClients + 1 : nullptr;
  for (unsigned long i = 0; i < m_dwCapacity; ++i)
    if (m_ppClients[i]) m_ppClients[i]->OnFrame(driver, rest);
}

void CtovraSampleClockMux::AddClient(CtovraSampleClockClient* client) {
  // A client already present is not added twice; when no entry is free the client is dropped
  // without notice.
  if (!client) return;
  for (unsigned long i = 0; i < m_dwCapacity; ++i)
    if (m_ppClients[i] == client) return;
  for (unsigned long i = 0; i < m_dwCapacity; ++i) {
    if (!m_ppClients[i]) {
      m_ppClients[i] = client;
      return;
    }
  }
}

void CtovraSampleClockMux::RemoveClient(CtovraSampleClockClient* client) {
  // Removal leaves a null entry that AddClient fills again.
  for (unsigned long i = 0; i < m_dwCapacity; ++i)
    if (m_ppClients[i] == client) m_ppClients[i] = nullptr;
}

}  // namespace OrvaneSDK
