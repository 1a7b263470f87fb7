#pragma once

// The Windows browser's seam to the system, for its tests: the DNS-SD
// functions it calls, as a table a test can fill with its own (Wine has
// none of them). The rest of the core sees only mdns_browser.h.

// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windns.h>
#include <windows.h>

#include <memory>

#include "platform/mdns_browser.h"

namespace vantrel {

struct DnsSdApi {
  decltype(&DnsServiceBrowse) browse;
  decltype(&DnsServiceBrowseCancel) browse_cancel;
  decltype(&DnsServiceResolve) resolve;
  decltype(&DnsServiceResolveCancel) resolve_cancel;
  decltype(&DnsServiceFreeInstance) free_instance;
  decltype(&DnsFree) free_records;
};

// DNS_REQUEST_PENDING, which not every SDK defines: the call goes on in the
// background and answers through its callback.
constexpr DNS_STATUS DNS_SD_PENDING = 9506;

// The browser on `api`, as open_mdns() makes it on the system's own.
std::unique_ptr<Mdns> open_mdns(const DnsSdApi& api);

}  // namespace vantrel
