/*
 * Speaks the line protocol of a vMix TCP link: the greeting goes out as a client is accepted, then
 * its chunks gather in its inbox and whole lines are taken from there as commands. Subscribers
 * share one remembered tally, which set_tally() replaces and pushes.
 */
#include "fake_vmix.h"

namespace vantrel::peers {

FakeVmix::FakeVmix(const std::string& host)
    : server_(
          PORT, [](FakeTcpServer::Client& c) { c.send("VERSION OK 27.0.0.49\r\n"); },
          [this](FakeTcpServer::Client& c, std::string_view chunk) { on_data(c, chunk); }, host) {}

void FakeVmix::on_data(FakeTcpServer::Client& client, std::string_view chunk) {
  client.inbox.append(chunk);
  // "SUBSCRIBE TA" stays in the inbox until "LLY\r\n" arrives; an unknown command is dropped
  // without an answer.
  for (std::size_t end; (end = client.inbox.find("\r\n")) != std::string::npos;) {
    const std::string command = client.inbox.substr(0, end);
    client.inbox.erase(0, end + 2);
    if (command == "SUBSCRIBE TALLY") {
      std::lock_guard order(send_mutex_);
      std::optional<std::string> tally;
      {
        std::lock_guard lock(mutex_);
        subscribed_.insert(&client);
        tally = tally_;
      }
      client.send("SUBSCRIBE OK TALLY Subscribed\r\n");
      if (tally) client.send("TALLY OK " + *tally + "\r\n");
      {
        // Counted only after the sends above, so a woken waiter cannot get ahead of the
        // confirmation or the remembered tally.
        std::lock_guard count_lock(mutex_);
        ++subscriptions_;
      }
      changed_.notify_all();
    } else if (command == "UNSUBSCRIBE TALLY") {
      {
        std::lock_guard lock(mutex_);
        subscribed_.erase(&client);
      }
      client.send("UNSUBSCRIBE OK TALLY\r\n");
    }
  }
  // A peer that never ends its line ends its link instead of filling memory.
  if (client.inbox.size() > MAX_LINE) {
    client.inbox.clear();
    client.close();
  }
}

void FakeVmix::set_tally(const std::string& tally) {
  std::lock_guard order(send_mutex_);
  std::set<FakeTcpServer::Client*> clients;
  {
    std::lock_guard lock(mutex_);
    tally_ = tally;
    // Copied so that mutex_ is not held while sending, which may block.
    clients = subscribed_;
  }
  for (auto* c : clients)
    c->send("TALLY OK " + tally + "\r\n");
}

bool FakeVmix::wait_for_subscriptions(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
}

}  // namespace vantrel::peers
