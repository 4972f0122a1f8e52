#pragma once
// The binding's backend on libcddb: CDDBP (or HTTP) to the configured server, with the local cache
// folder in libcddb's own layout (<cache>/<category>/<disc id>).

#include "recordcase/cddb/cddb_backend.h"

namespace Orvane::Cddb {

class CddbLibBackend : public ICddbBackend {
 public:
  CddbLibBackend() = default;
  ~CddbLibBackend() override;
  bool Open(const OVCddbSettings& settings) override;
  void Close() override;
  void SetCacheOnly(bool cacheOnly) override;
  bool Probe() override;
  bool Query(const CddbDiscData& disc, std::vector<CddbDiscData>& matches) override;
  bool Read(CddbDiscData& disc) override;
  bool Submit(const CddbDiscData& disc) override;

 private:
  // 1 with the disc's category set when the cache folder holds the disc (a cddb_disc_t*), else 0.
  int QueryCacheFolder(void* disc);

  void* m_pConn = nullptr;  // cddb_conn_t*
  bool m_bHasServer = false;
  bool m_bHasEmail = false;
};

}  // namespace Orvane::Cddb
