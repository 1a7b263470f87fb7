#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "fake_tcp_server.h"
#include "loopback.h"
#include "platform/local_addresses.h"
#include "platform/tcp_listener.h"
#include "platform/udp_sender.h"

#if VANTREL_ATEM_CLIENT
#include "links/atem_client.h"
#endif
#ifndef _WIN32
#include <fcntl.h>
#endif

namespace vantrel {
namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t PORT = 18099;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SocketError& e) {
    return e.what();
  }
  return "no error";
}

std::optional<SocketError::Kind> kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SocketError& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(TcpSocket, SendsWholeBuffersAndReceivesUntilEndOfStream) {
  peers::FakeTcpServer server(PORT);
  TcpSocket socket;
  socket.connect(server.address(), PORT, 1s);
  const std::string big(4 << 20, 'x');  // far beyond one send's worth
  socket.send_all(big);
  ASSERT_TRUE(server.wait_for_byte_count(big.size()));
  ASSERT_TRUE(server.send("hello"));
  char buffer[16];
  EXPECT_EQ(socket.receive(buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  server.close_client();
  EXPECT_EQ(socket.receive(buffer, sizeof buffer), 0u);
  EXPECT_EQ(server.received().size(), big.size());
}

TEST(TcpSocket, ConnectFailuresCarryThePlatformsText) {
  peers::RefusingAddress refusing(PORT);
  TcpSocket a;
  EXPECT_EQ(error_of([&] { a.connect(refusing.address(), PORT, 1s); }), peers::refused_text());

  peers::SilentAddress silent(PORT);
  TcpSocket b;
  EXPECT_EQ(error_of([&] { b.connect(silent.address(), PORT, 300ms); }), "connection timed out");

  // Callers word these two themselves.
  TcpSocket c, d, e;
  EXPECT_EQ(kind_of([&] { c.connect(refusing.address(), PORT, 1s); }), SocketError::Kind::refused);
  EXPECT_EQ(kind_of([&] { d.connect(silent.address(), PORT, 300ms); }),
            SocketError::Kind::timed_out);
  EXPECT_EQ(kind_of([&] { e.connect("not a host", PORT, 300ms); }), SocketError::Kind::other);
}

// The system holds the keep-alive whether it was set before the link was
// made or on the live link, and the link carries data as before.
TEST(TcpSocket, KeepAliveIsHeldBySetBeforeOrDuringALinkAndTurnedOff) {
  peers::FakeTcpServer server(PORT);
  TcpSocket early, late;
  early.set_keepalive(true);
  early.connect(server.address(), PORT, 1s);
  late.connect(server.address(), PORT, 1s);
  EXPECT_TRUE(early.keepalive());
  EXPECT_FALSE(late.keepalive());
  late.set_keepalive(true);
  EXPECT_TRUE(late.keepalive());
  early.set_keepalive(false);
  EXPECT_FALSE(early.keepalive());
  late.send_all("still linked");
  EXPECT_TRUE(server.wait_for_received("still linked"));
  // A closed socket has no link left to keep: nothing to fail.
  late.close();
  EXPECT_NO_THROW(late.set_keepalive(false));
}

TEST(TcpSocket, CloseFromAnotherThreadEndsABlockedReceiveAsAFailure) {
  peers::FakeTcpServer server(PORT);
  auto socket = std::make_shared<TcpSocket>();
  socket->connect(server.address(), PORT, 1s);
  auto receiving = std::async(std::launch::async, [socket] {
    char buffer[16];
    return error_of([&] { socket->receive(buffer, sizeof buffer); });
  });
  std::this_thread::sleep_for(100ms);  // let it block
  socket->close();
  ASSERT_EQ(receiving.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(receiving.get(), "socket closed");
  EXPECT_TRUE(server.wait_for_client_gone());
  socket->close();  // idempotent
}

TEST(TcpSocket, CloseFromAnotherThreadAbortsAPendingConnect) {
  peers::SilentAddress silent(PORT);
  auto socket = std::make_shared<TcpSocket>();
  auto connecting = std::async(std::launch::async, [&] {
    return error_of([&] { socket->connect(silent.address(), PORT, 30s); });
  });
  std::this_thread::sleep_for(200ms);
  socket->close();
  ASSERT_EQ(connecting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(connecting.get(), "socket closed");
}

// A program the operator starts from Vantrel's machine later (a helper a
// light's tool runs, say) must not keep a switcher's or a light's link open:
// no socket of the core is inherited by child processes.
TEST(Sockets, NoneIsInheritedByChildProcesses) {
#ifdef _WIN32
  GTEST_SKIP() << "the descriptors are read from /proc";
#else
  // The sockets open now, by descriptor, as "socket:[inode]": a descriptor
  // number alone may be the one the listing itself had a moment before.
  const auto sockets_open = [] {
    std::map<int, std::string> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.starts_with("socket:")) open[std::stoi(e.path().filename().string())] = target;
    }
    return open;
  };
  const struct {
    const char* name;
    std::function<std::shared_ptr<void>()> make;
  } cases[] = {
    {"tcp_socket", [] { return std::make_shared<TcpSocket>(); }},
    {"udp_sender", [] { return std::make_shared<UdpSender>("127.0.0.1", 9); }},
    {"tcp_listener", [] { return std::make_shared<TcpListener>("127.0.0.1", 0); }},
#if VANTREL_ATEM_CLIENT
    {"atem_client",
     [] {
       auto client = std::make_shared<AtemClient>();
       client->connect("127.0.0.1", 100ms);
       return client;
     }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = sockets_open();
    const auto made = c.make();
    std::size_t sockets = 0;
    for (const auto& [fd, target] : sockets_open()) {
      if (const auto was = before.find(fd); was != before.end() && was->second == target) continue;
      ++sockets;
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_GT(sockets, 0u);
  }
#endif
}

// What the page offers the tally server to listen on: numeric addresses,
// each once, those other machines can reach before loopback.
TEST(LocalAddresses, AreNumericEachOnceLoopbackLast) {
  const std::vector<std::string> addresses = local_ipv4_addresses();
  bool loopback_seen = false;
  for (const auto& a : addresses) {
    sockaddr_in parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, a.c_str(), &parsed.sin_addr), 1) << a;
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), a), 1) << a;
    const bool loopback = a.starts_with("127.");
    EXPECT_FALSE(loopback_seen && !loopback) << a << " after a loopback address";
    loopback_seen = loopback_seen || loopback;
  }
#ifndef _WIN32
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
#endif
}

}  // namespace
}  // namespace vantrel
