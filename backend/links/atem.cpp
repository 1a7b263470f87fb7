#include "links/atem.h"

#include <exception>
#include <optional>

#if VANTREL_ATEM_CLIENT
#include "links/atem_client.h"
#endif

namespace vantrel {

#if VANTREL_ATEM_CLIENT
const bool ATEM_AVAILABLE = true;
#else
const bool ATEM_AVAILABLE = false;
#endif

namespace {

const char* const NOT_INSTALLED =
    "The ATEM client is not installed in this build of Vantrel.\n"
    "Build Vantrel with the CMake option VANTREL_ATEM_CLIENT=ON to install it.";

}  // namespace

AtemConnection::AtemConnection(SwitcherCallbacks callbacks) : shared_(std::make_shared<Shared>()) {
  shared_->callbacks = std::move(callbacks);
}

AtemConnection::~AtemConnection() {
  cleanup();
}

void AtemConnection::connect([[maybe_unused]] const std::string& ip) {
  if (!ATEM_AVAILABLE) {
    shared_->callbacks.on_error(NOT_INSTALLED);
    return;
  }
#if VANTREL_ATEM_CLIENT
  try {
    std::thread(&AtemConnection::_connect_thread, shared_, ip).detach();
  } catch (const std::exception& e) {
    shared_->callbacks.on_error("Failed to connect to ATEM at " + ip + "\n" + e.what());
  }
#endif
}

void AtemConnection::disconnect() {
  // Only the call that finds the link up reports, so one disconnect gives one report.
  if (release(*shared_)) shared_->callbacks.on_disconnected();
}

void AtemConnection::cleanup() {
  release(*shared_);
}

bool AtemConnection::release(Shared& shared) {
  std::shared_ptr<AtemClient> client;
  const bool was_up = shared.link.release([&shared, &client] {
    client.swap(shared.atem_switcher);
    shared.last_tally.clear();
  });
  // Outside the lock: it sends the switcher a last datagram. The worker can no
  // longer reach this client through the connection, and a wait it is in ends.
#if VANTREL_ATEM_CLIENT
  if (client) client->disconnect();
#endif
  return was_up;
}

#if VANTREL_ATEM_CLIENT

void AtemConnection::_connect_thread(std::shared_ptr<Shared> shared, std::string ip) {
  const auto body = [&shared, &ip] {
    auto client = std::make_shared<AtemClient>();
    if (!shared->link.unless_released([&] { shared->atem_switcher = client; })) return;
    client->connect(ip, CONNECT_TIMEOUT);
    // Also ends early when a release has let the client go; that is never reported.
    if (!client->wait_for_connection(LINK_WAIT)) throw AtemError("Connection timed out");
    if (!shared->link.go_up([&shared] { shared->last_tally.clear(); })) return;
    shared->callbacks.on_connected();
    for (;;) {
      std::optional<std::string> changed;
      const bool polled = shared->link.while_up([&shared, &changed] {
        std::string tally = _build_tally_string(shared->atem_switcher.get());
        if (tally != shared->last_tally) {
          shared->last_tally = tally;
          changed = std::move(tally);
        }
      });
      if (!polled) return;
      if (changed) shared->callbacks.on_tally_update(*changed);
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
  };
  // An attempt that cleanup() has let go reports nothing further.
  LinkLifecycle::guard(body, [&shared, &ip](const std::exception& e) {
    shared->link.report_unless_released([&] {
      shared->callbacks.on_error("Failed to connect to ATEM at " + ip + "\n" + e.what());
    });
  });
}

std::string AtemConnection::_build_tally_string(const AtemClient* client) {
  if (!client) return "";
  std::string tally;
  for (const auto& source : client->tally_by_index()) {
    tally += source.program ? '1' : source.preview ? '2' : '0';
  }
  return tally;
}

#endif

}  // namespace vantrel
