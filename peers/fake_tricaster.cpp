/*
 * Plays the TriCaster end of a TCP link: incoming bytes are matched one by one, per client,
 * against the expected subscription, and what departs from it is kept for a test to read. A whole
 * match earns the client the remembered state; set_state() pushes later ones. Both paths take
 * send_mutex_ before mutex_ and send only after releasing mutex_.
 */
#include "fake_tricaster.h"

namespace vantrel::peers {

FakeTricaster::FakeTricaster(Mode mode, const std::string& host) {
  switch (mode) {
    case Mode::answer:
      server_ = std::make_unique<FakeTcpServer>(
          PORT, FakeTcpServer::AcceptHandler{},
          [this](FakeTcpServer::Client& c, std::string_view chunk) { on_data(c, chunk); }, host);
      break;
    case Mode::refuse:
      refusing_.emplace(PORT);
      break;
    case Mode::stall:
      silent_.emplace(PORT);
      break;
  }
}

const std::string& FakeTricaster::address() const {
  return server_ ? server_->address() : refusing_ ? refusing_->address() : silent_->address();
}

void FakeTricaster::on_data(FakeTcpServer::Client& client, std::string_view chunk) {
  std::lock_guard order(send_mutex_);
  std::optional<std::string> state;
  {
    std::lock_guard lock(mutex_);
    Progress& p = progress_[&client];
    for (const char c : chunk) {
      // Progress is kept per client, so a match carries on across chunks. "<shortX" matches 6
      // bytes, then X puts "<short" and X into unexpected_, and that client can no longer
      // subscribe. Bytes after a whole subscription stray too, but matched stays full, so
      // set_state() still reaches the client.
      if (!p.strayed && p.matched < SUBSCRIPTION.size() && c == SUBSCRIPTION[p.matched]) {
        if (++p.matched == SUBSCRIPTION.size()) {
          ++subscriptions_;
          state = state_;
        }
        continue;
      }
      // A started subscription that goes astray was none after all.
      if (!p.strayed && p.matched < SUBSCRIPTION.size()) {
        unexpected_.append(SUBSCRIPTION.substr(0, p.matched));
      }
      p.strayed = true;
      // Kept only up to a bound: a peer that streams garbage cannot fill memory.
      if (unexpected_.size() < MAX_UNEXPECTED) unexpected_ += c;
    }
  }
  changed_.notify_all();
  if (state) client.send(*state);
}

void FakeTricaster::set_state(const std::vector<std::string>& lines) {
  std::lock_guard order(send_mutex_);
  std::string state;
  for (const auto& line : lines)
    state += line + "\n";
  std::vector<FakeTcpServer::Client*> subscribed;
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    for (const auto& [client, p] : progress_) {
      if (p.matched == SUBSCRIPTION.size()) subscribed.push_back(client);
    }
  }
  // The pointers hold as long as the server keeps its record of gone links; a send to a closed one
  // returns false.
  for (auto* c : subscribed)
    c->send(state);
}

bool FakeTricaster::wait_for_subscriptions(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
}

std::string FakeTricaster::unexpected() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

// Goes to the newest client, subscribed or not, and stops at the first failed send. Needs answer
// mode, which alone creates server_.
bool FakeTricaster::send_lines(const std::vector<std::string>& lines,
                               std::chrono::milliseconds gap) {
  std::vector<std::string> chunks;
  for (const auto& line : lines)
    chunks.push_back(line + "\n");
  return server_->send_chunks(chunks, gap);
}

// Only the first of each mark counts: "0211" gives main_a_row 2 and main_b_row 1, "0000" gives -1
// for both.
std::vector<std::string> tricaster_tally_lines(const std::string& tally) {
  const auto row = [&](char mark) {
    const auto at = tally.find(mark);
    return std::to_string(at == std::string::npos ? -1 : static_cast<long>(at));
  };
  return {R"(<shortcut_states><shortcut_state name="main_a_row" value=")" + row('1') +
          R"("/><shortcut_state name="main_b_row" value=")" + row('2') +
          R"("/></shortcut_states>)"};
}

}  // namespace vantrel::peers
