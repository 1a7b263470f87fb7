/*
 * Answers the tally subscription commands of a vMix link for tests, on top of FakeTcpServer. The
 * server's reader threads run on_data, which gathers bytes into CR LF lines, while a test pushes
 * new tallies through set_tally. mutex_ guards the subscribers and the last tally, and is released
 * before sending.
 */
#include "fake_vmix.h"

namespace vantrel::test {

FakeVmix::FakeVmix()
    : server_(
          PORT, [](FakeTcpServer::Client& c) { c.send("VERSION OK 27.0.0.49\r\n"); },
          [this](FakeTcpServer::Client& c, std::string_view chunk) { on_data(c, chunk); }) {}

void FakeVmix::on_data(FakeTcpServer::Client& client, std::string_view chunk) {
  client.inbox.append(chunk);
  // A chunk may hold several commands or part of one; an unfinished "SUBSCR" waits in inbox.
  for (std::size_t end; (end = client.inbox.find("\r\n")) != std::string::npos;) {
    const std::string command = client.inbox.substr(0, end);
    client.inbox.erase(0, end + 2);
    std::unique_lock lock(mutex_);
    if (command == "SUBSCRIBE TALLY") {
      subscribed_.insert(&client);
      const auto tally = tally_;
      lock.unlock();
      client.send("SUBSCRIBE OK TALLY Subscribed\r\n");
      if (tally) client.send("TALLY OK " + *tally + "\r\n");
      {
        // Counted after the replies went out, so wait_for_subscriptions returns with them already
        // sent.
        std::lock_guard count_lock(mutex_);
        ++subscriptions_;
      }
      changed_.notify_all();
    } else if (command == "UNSUBSCRIBE TALLY") {
      subscribed_.erase(&client);
      lock.unlock();
      client.send("UNSUBSCRIBE OK TALLY\r\n");
    }
  }
}

void FakeVmix::set_tally(const std::string& tally) {
  std::set<FakeTcpServer::Client*> clients;
  {
    std::lock_guard lock(mutex_);
    tally_ = tally;
    clients = subscribed_;
  }
  for (auto* c : clients)
    c->send("TALLY OK " + tally + "\r\n");
}

bool FakeVmix::wait_for_subscriptions(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
}

}  // namespace vantrel::test
