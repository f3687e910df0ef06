// The benchmark's network: a TCP proxy on loopback that holds every chunk it
// reads until its arrival time plus a one-way delay, in both directions, so
// that a sweep through it sees round trips of twice the delay. One thread,
// one epoll set: a chunk leaves when it is due, in the order it came, and
// nothing else is slowed (no bandwidth limit, no loss). With a delay of 0 a
// chunk is written in the same turn it was read.
//
// Usage: quarn_bench_delay UPSTREAM_PORT ONE_WAY_US [LISTEN_PORT]
// Prints the port it listens on (127.0.0.1) and serves until SIGINT or
// SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

// Past this many bytes held in one direction the proxy stops reading that
// side until it drains, as a full socket buffer would.
constexpr size_t kMostHeld = 16 << 20;

struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

struct Link;

// What an epoll event points at: the listening socket (link null) or one
// side of a link.
struct Side {
  Link* link = nullptr;
  bool client = false;
};

// One direction of a link: bytes read from `from`, held, written to `to`.
struct Direction {
  Link* link = nullptr;
  int from = -1;
  int to = -1;
  std::deque<Chunk> held;
  size_t written = 0;    // of held.front()
  size_t bytes = 0;      // held, in all
  bool blocked = false;  // `to` would block: wait for EPOLLOUT
  bool ended = false;    // `from` has closed: shut `to` once drained
  bool shut = false;
};

struct Link {
  int client = -1;
  int server = -1;
  Direction up;    // client to server
  Direction down;  // server to client
  Side client_side{this, true};
  Side server_side{this, false};
  bool closed = false;
};

int epfd = -1;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The events one socket waits for: reading while its direction has room,
// writing while the other direction is blocked on it.
void Watch(Link* link, bool client, int op) {
  const int fd = client ? link->client : link->server;
  const Direction& reads = client ? link->up : link->down;
  const Direction& writes = client ? link->down : link->up;
  epoll_event ev{};
  if (!reads.ended && reads.bytes < kMostHeld) ev.events |= EPOLLIN;
  if (writes.blocked) ev.events |= EPOLLOUT;
  ev.data.ptr = client ? &link->client_side : &link->server_side;
  epoll_ctl(epfd, op, fd, &ev);
}

void WatchBoth(Link* link) {
  if (link->closed) return;
  Watch(link, true, EPOLL_CTL_MOD);
  Watch(link, false, EPOLL_CTL_MOD);
}

void Close(Link* link) {
  if (link->closed) return;
  link->closed = true;
  epoll_ctl(epfd, EPOLL_CTL_DEL, link->client, nullptr);
  epoll_ctl(epfd, EPOLL_CTL_DEL, link->server, nullptr);
  close(link->client);
  close(link->server);
}

// Writes what is due in d; true when the events to watch may have changed.
bool Drain(Direction& d, Clock::time_point now) {
  bool changed = false;
  while (!d.held.empty() && !d.blocked && d.held.front().due <= now) {
    Chunk& c = d.held.front();
    const ssize_t n =
        send(d.to, c.bytes.data() + d.written, c.bytes.size() - d.written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        d.blocked = true;
        return true;
      }
      Close(d.link);
      return false;
    }
    d.written += static_cast<size_t>(n);
    if (d.written == c.bytes.size()) {
      const bool was_full = d.bytes >= kMostHeld;
      d.bytes -= c.bytes.size();
      d.held.pop_front();
      d.written = 0;
      if (was_full && d.bytes < kMostHeld) changed = true;
    }
  }
  if (d.held.empty() && d.ended && !d.shut) {
    shutdown(d.to, SHUT_WR);
    d.shut = true;
  }
  return changed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s UPSTREAM_PORT ONE_WAY_US [LISTEN_PORT]\n", argv[0]);
    return 2;
  }
  const int upstream = std::atoi(argv[1]);
  const auto delay = std::chrono::microseconds(std::atol(argv[2]));
  const int wanted = argc > 3 ? std::atoi(argv[3]) : 0;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  // The kernel may otherwise wake a timed wait up to 50 µs late, in each
  // direction: a quarter of the shortest round trip measured.
  prctl(PR_SET_TIMERSLACK, 1UL);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(wanted));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  SetNonBlocking(listener);

  epfd = epoll_create1(0);
  Side listening;
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = &listening;
  epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &lev);

  std::vector<std::unique_ptr<Link>> links;
  std::vector<char> buffer(1 << 18);
  epoll_event events[64];
  while (!stop) {
    // Everything due goes out first; the wait lasts until the next is due.
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& l : links) {
      if (l->closed) continue;
      const bool changed_up = Drain(l->up, now);
      const bool changed_down = Drain(l->down, now);
      if (changed_up || changed_down) WatchBoth(l.get());
      if (l->closed) continue;
      for (const Direction* d : {&l->up, &l->down}) {
        if (!d->held.empty() && !d->blocked) next = std::min(next, d->held.front().due);
      }
    }
    // Closed links are dropped once no event can point at them any more.
    links.erase(std::remove_if(links.begin(), links.end(), [](const auto& l) { return l->closed; }),
                links.end());
    // Until the next chunk is due, or a while, to notice a signal.
    int64_t ns = 200000000;
    if (next != Clock::time_point::max()) {
      ns = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count());
    }
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int n = epoll_pwait2(epfd, events, 64, &wait, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_pwait2");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      Side* side = static_cast<Side*>(events[i].data.ptr);
      if (side->link == nullptr) {
        while (true) {
          const int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          const int s = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in up{};
          up.sin_family = AF_INET;
          up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          up.sin_port = htons(static_cast<uint16_t>(upstream));
          // Blocking, on loopback: a benchmark's connect waits for it anyway.
          if (connect(s, reinterpret_cast<sockaddr*>(&up), sizeof(up)) != 0) {
            close(s);
            close(c);
            continue;
          }
          SetNonBlocking(s);
          SetNoDelay(c);
          SetNoDelay(s);
          auto link = std::make_unique<Link>();
          link->client = c;
          link->server = s;
          link->up.link = link->down.link = link.get();
          link->up.from = link->down.to = c;
          link->up.to = link->down.from = s;
          Watch(link.get(), true, EPOLL_CTL_ADD);
          Watch(link.get(), false, EPOLL_CTL_ADD);
          links.push_back(std::move(link));
        }
        continue;
      }
      Link* link = side->link;
      if (link->closed) continue;
      const int fd = side->client ? link->client : link->server;
      Direction& reads = side->client ? link->up : link->down;
      Direction& writes = side->client ? link->down : link->up;
      if (events[i].events & EPOLLOUT) writes.blocked = false;
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !reads.ended) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        now = Clock::now();
        if (got > 0) {
          reads.held.push_back({now + delay, std::string(buffer.data(), static_cast<size_t>(got))});
          reads.bytes += static_cast<size_t>(got);
        } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
          // Nothing after all.
        } else if (got < 0) {
          Close(link);  // broken: what is still held is dropped
          continue;
        } else {
          reads.ended = true;
        }
      }
      // With no delay a chunk leaves in this turn; a drained side may now
      // be shut, and both shut ends the link.
      Drain(reads, Clock::now());
      Drain(writes, Clock::now());
      if (link->closed) continue;
      if (reads.shut && writes.shut) {
        Close(link);
        continue;
      }
      WatchBoth(link);
    }
  }
  return 0;
}
