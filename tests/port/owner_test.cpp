/*
 * Checks the lookups that tell which user owns the far end of a TCP connection or the listener on
 * a port. Each test first makes real loopback sockets, then runs a table of cases through every
 * entry of lookups(), so on Linux both ways must give the same answers. outcome() turns a result
 * into text, which lets one expected string stand for a uid or an errno. The cases' lambdas hold
 * the sockets by reference, so these stay open until the loops end.
 */
#include "port/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "client.hpp"
#include "other_user.hpp"
#if defined(__linux__)
#include "port/owner_testing.hpp"
#endif

namespace {

using base::UniqueFd;

// A lookup's outcome as the tests compare it: "uid N", or the errno's name.
std::string outcome(bool found, uid_t owner) {
  // errno counts only when nothing was found, so this must run before any other call can change
  // it. Found with owner 0 gives "uid 0"; not found with ENOENT gives "ENOENT", whatever `owner`
  // holds.
  if (found) return "uid " + std::to_string(owner);
  if (errno == ENOENT) return "ENOENT";
  if (errno == EAFNOSUPPORT) return "EAFNOSUPPORT";
  if (errno == ENOTCONN) return "ENOTCONN";
  return std::string("errno ") + std::strerror(errno);
}

std::string uidText(uid_t uid) { return "uid " + std::to_string(uid); }

// The lookups under test: the product's, and on Linux the table alone that it falls back on.
struct Lookups {
  const char* name;
  // Takes a connected descriptor, writes the uid through the pointer, and returns false with errno
  // set when there is none to tell.
  bool (*peer)(int, uid_t*);
  // The port is in host byte order: the tests pass what ntohs() gave.
  bool (*listener)(uint16_t, uid_t*);
};
std::vector<Lookups> lookups() {
  std::vector<Lookups> all{{"sock_diag", port::tcpPeerOwner, port::tcpListenerOwner}};
#if defined(__linux__)
  all.push_back({"/proc/net/tcp", port::tcpPeerOwnerByTable, port::tcpListenerOwnerByTable});
#endif
  return all;
}

// A listening socket on loopback (IPv4 or IPv6) and its port; -1 where it cannot be had.
struct Listening {
  UniqueFd fd;
  uint16_t port = 0;
};
Listening listenOn(int family) {
  Listening l;
  l.fd.reset(::socket(family, SOCK_STREAM, 0));
  // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname() below then
  // overwrites `sa` with the port chosen.
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof in6;
  }
  // The calls run left to right and stop at the first failure. `len` goes in as the address size
  // and comes back as the size getsockname() filled in.
  if (!l.fd.valid() || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(l.fd.get(), 8) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    l.fd.reset();
    return l;
  }
  l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(sa).sin_port : reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
  return l;
}

// A connection from a socket of the test's own to `l`: both ends.
struct Pair {
  UniqueFd client, server;
};
// The address is read from the listening socket, not from `l.port`, so a Listening with nothing
// but its descriptor set works too. On failure `server` stays unset, and that is what callers
// check.
Pair connectTo(const Listening& l, int family) {
  Pair p;
  p.client.reset(::socket(family, SOCK_STREAM, 0));
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  if (!p.client.valid() || ::connect(p.client.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return p;
  // One thread can do both ends: the kernel completes the handshake from the listen backlog before
  // accept() is called. The two ends match as long as no earlier connection is still waiting on
  // `l`.
  p.server.reset(testing_support::acceptFrom(l.fd.get()));
  return p;
}

TEST(OwnerLookup, TellsTheUserOfTheTestsOwnSockets) {
  Listening v4 = listenOn(AF_INET);
  ASSERT_TRUE(v4.fd.valid());
  Pair pair4 = connectTo(v4, AF_INET);
  ASSERT_TRUE(pair4.server.valid());
  // IPv4 is required, but a host without IPv6 loopback merely loses the IPv6 cases.
  Listening v6 = listenOn(AF_INET6);
  Pair pair6;
  if (v6.fd.valid()) pair6 = connectTo(v6, AF_INET6);
  // Bound, not listening: a port no socket listens on.
  Listening quiet;
  // Holding this socket bound keeps its port from being handed out to a listener while the cases
  // expect ENOENT for it.
  quiet.fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
  {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(quiet.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::getsockname(quiet.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    quiet.port = ntohs(sa.sin_port);
  }
  int unixPair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unixPair), 0);
  UniqueFd unixA(unixPair[0]), unixB(unixPair[1]);
  // A socket belongs to the effective user of the process that made it, hence geteuid() and not
  // getuid().
  const std::string me = uidText(::geteuid());

  struct Case {
    const char* name;
    std::function<bool(const Lookups&, uid_t*)> lookup;
    std::string want;
  };
  std::vector<Case> cases{
      {"the peer of an accepted IPv4 connection", [&](const Lookups& l, uid_t* o) { return l.peer(pair4.server.get(), o); }, me},
      {"the peer of the connecting end (the listener's accepted one)",
       [&](const Lookups& l, uid_t* o) { return l.peer(pair4.client.get(), o); }, me},
      {"the IPv4 listener", [&](const Lookups& l, uid_t* o) { return l.listener(v4.port, o); }, me},
      {"a port bound but not listening", [&](const Lookups& l, uid_t* o) { return l.listener(quiet.port, o); }, "ENOENT"},
      {"a socket with no peer", [&](const Lookups& l, uid_t* o) { return l.peer(v4.fd.get(), o); }, "ENOTCONN"},
      {"a Unix socket", [&](const Lookups& l, uid_t* o) { return l.peer(unixA.get(), o); }, "EAFNOSUPPORT"},
  };
  // The accepted end is valid only if listening, connecting and accepting over IPv6 all worked, so
  // this one check covers the listener's case as well.
  if (pair6.server.valid()) {
    cases.push_back({"the peer of an accepted IPv6 connection",
                     [&](const Lookups& l, uid_t* o) { return l.peer(pair6.server.get(), o); }, me});
    cases.push_back({"the IPv6 listener", [&](const Lookups& l, uid_t* o) { return l.listener(v6.port, o); }, me});
  }
  for (const Lookups& l : lookups()) {
    for (const Case& c : cases) {
      // A marker: a lookup that returns true without writing the owner shows up as "uid 12345"
      // instead of passing by chance.
      uid_t owner = 12345;
      // Cleared so that an errno left by the case before, such as ENOENT, can't be taken for this
      // one's.
      errno = 0;
      const bool found = c.lookup(l, &owner);
      EXPECT_EQ(outcome(found, owner), c.want) << l.name << ": " << c.name;
    }
  }
}

// Sockets made by a process of user nobody: the owner told is nobody, not the test's user
// that holds the descriptors now, nor the owner of the socket at the other end.
TEST(OwnerLookup, TellsTheUserOfAnotherUsersSockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make sockets as user nobody";
  Listening mine = listenOn(AF_INET);
  ASSERT_TRUE(mine.fd.valid());
  // `mine` must already be listening, because this socket connects to its port; the connection
  // then waits in the backlog for the accept below.
  testing_support::OtherUserSocket client = testing_support::socketOfNobody(mine.port);
  ASSERT_GE(client.fd, 0) << client.error;
  UniqueFd clientFd(client.fd);
  UniqueFd accepted(testing_support::acceptFrom(mine.fd.get()));
  ASSERT_TRUE(accepted.valid());
  // This one serves as a listener: its port is read back below, and the test connects to it.
  testing_support::OtherUserSocket listener = testing_support::socketOfNobody(0);
  ASSERT_GE(listener.fd, 0) << listener.error;
  UniqueFd listenerFd(listener.fd);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listenerFd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t nobodysPort = ntohs(sa.sin_port);
  Pair toNobody;
  {
    Listening view;
    // A duplicate, since Listening closes the descriptor it owns at the end of this block. Both
    // descriptors refer to one socket, so nobody's listener stays open through `listenerFd`.
    view.fd.reset(::dup(listenerFd.get()));
    toNobody = connectTo(view, AF_INET);
  }
  ASSERT_TRUE(toNobody.server.valid());
  const std::string nobody = uidText(client.uid), me = uidText(::geteuid());

  struct Case {
    const char* name;
    std::function<bool(const Lookups&, uid_t*)> lookup;
    std::string want;
  };
  // Each peer lookup must name the maker of the far socket. From `accepted` that is nobody's
  // client; from `clientFd` it is the socket the test accepted, so "uid 0", as the test runs as
  // root. The last case shows that an accepted socket counts as the accepting process's, even when
  // the listener is nobody's.
  const std::vector<Case> cases{
      {"the peer of a connection from nobody", [&](const Lookups& l, uid_t* o) { return l.peer(accepted.get(), o); }, nobody},
      {"the peer of nobody's socket (the test's)", [&](const Lookups& l, uid_t* o) { return l.peer(clientFd.get(), o); }, me},
      {"nobody's listener", [&](const Lookups& l, uid_t* o) { return l.listener(nobodysPort, o); }, nobody},
      {"the peer of a connection to nobody's listener, accepted by the test",
       [&](const Lookups& l, uid_t* o) { return l.peer(toNobody.client.get(), o); }, me},
  };
  for (const Lookups& l : lookups()) {
    for (const Case& c : cases) {
      uid_t owner = 12345;
      errno = 0;
      const bool found = c.lookup(l, &owner);
      EXPECT_EQ(outcome(found, owner), c.want) << l.name << ": " << c.name;
    }
  }
}

}  // namespace
