// The engine's name lookups (Resolve), made as glibc's getaddrinfo makes
// them on the same files, but on the loop and within the test's deadline.
//
// c-ares builds and reads the messages, owns the sockets and repeats a
// truncated answer over TCP; which server is asked, when, and for how long
// is decided here. c-ares 1.18's own order does not serve: a fresh channel
// always starts at the first server, gives a lookup four tries and doubles
// a try's time-out every round, and its getaddrinfo ends a lookup on a
// time-out without going on to the hosts file. So the channel gets one
// server at a time with one try of its own, and a loop timer ends the try
// at the time glibc would give up on that server.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include "address_order.h"
#include "korvane/engine/host_probes.h"
#include "net_on_loop.h"
#include "resolver_config.h"

namespace korvane::host_probes {

namespace {

constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
// The most addresses read from one answer (a TCP answer holds thousands;
// getaddrinfo's caller tries a few).
constexpr std::size_t kMostAnswerAddresses = 64;

// The lookups of the loop whose thread this is: where they read the
// resolver's files, what they read, and where the next query starts under
// `options rotate`. A setting of the loop, not of the process: two engines'
// loops (and a test's) each have their own.
struct LoopResolver {
  ResolverFiles files;
  ResolverFilesCache cache;
  std::size_t nextServer = 0;
};

LoopResolver& ThisLoopsResolver() {
  thread_local LoopResolver resolver;
  return resolver;
}

// --- One query of one server ---------------------------------------------

// How a server answered for a name (every query of the try together).
enum class Reply {
  Found,          // addresses
  NoSuchName,     // NXDOMAIN (or a name that cannot be asked)
  NoData,         // the name exists, without an address of the family
  ServerFailure,  // SERVFAIL: the next server is asked
  None,           // no answer in time, REFUSED, unreachable: the next server is asked
};

struct Answer {
  Reply reply = Reply::None;
  std::vector<IpAddress> addresses;
};

// The addresses of `answer` (a reply to a query of `type`), following its
// CNAME records; ARES_ENODATA when it holds none.
int ReadAddresses(int type, const unsigned char* answer, int length, std::vector<IpAddress>& out) {
  if (type == kTypeA) {
    std::array<ares_addrttl, kMostAnswerAddresses> records{};
    int count = static_cast<int>(records.size());
    const int status = ::ares_parse_a_reply(answer, length, nullptr, records.data(), &count);
    if (status != ARES_SUCCESS) return status;
    for (int i = 0; i < count; ++i) {
      IpAddress a;
      a.v4 = records[static_cast<std::size_t>(i)].ipaddr;
      out.push_back(a);
    }
  } else {
    std::array<ares_addr6ttl, kMostAnswerAddresses> records{};
    int count = static_cast<int>(records.size());
    const int status = ::ares_parse_aaaa_reply(answer, length, nullptr, records.data(), &count);
    if (status != ARES_SUCCESS) return status;
    for (int i = 0; i < count; ++i) {
      IpAddress a;
      a.family = AF_INET6;
      std::memcpy(&a.v6, &records[static_cast<std::size_t>(i)].ip6addr, sizeof a.v6);
      out.push_back(a);
    }
  }
  return out.empty() ? ARES_ENODATA : ARES_SUCCESS;
}

// The queries of one try, as their callbacks fill them in. It outlives the
// queries: a try cancels those still pending before it ends.
struct Try {
  struct Query {
    Try* owner = nullptr;
    int type = kTypeA;
    int status = ARES_ETIMEOUT;  // until its callback comes
    std::vector<IpAddress> addresses;
  };
  AresOnLoop* resolver = nullptr;
  std::array<Query, 2> queries;
  std::size_t count = 0;
  std::size_t pending = 0;

  static void Answered(void* arg, int status, int, unsigned char* answer, int length) noexcept {
    auto* q = static_cast<Query*>(arg);
    try {
      if (status == ARES_SUCCESS) status = ReadAddresses(q->type, answer, length, q->addresses);
    } catch (...) {
      status = ARES_ENOMEM;  // no memory for the list: this query failed
    }
    // A try's time-out is ours: a query c-ares cancelled for it stays
    // unanswered.
    if (status != ARES_ECANCELLED && status != ARES_EDESTRUCTION) q->status = status;
    if (--q->owner->pending == 0) q->owner->resolver->Finish();
  }

  // What the server said, as glibc reads a pair of answers: one usable
  // answer decides, whatever became of the other query.
  Answer Outcome() {
    Answer a;
    const auto any = [&](int status) {
      return std::any_of(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(count),
                         [&](const Query& q) { return q.status == status; });
    };
    if (any(ARES_SUCCESS)) {
      a.reply = Reply::Found;
      for (std::size_t i = 0; i < count; ++i)
        a.addresses.insert(a.addresses.end(), queries[i].addresses.begin(), queries[i].addresses.end());
    } else if (any(ARES_ENOTFOUND) || any(ARES_EBADNAME)) {
      a.reply = Reply::NoSuchName;
    } else if (any(ARES_ENODATA)) {
      a.reply = Reply::NoData;
    } else if (any(ARES_ESERVFAIL)) {
      a.reply = Reply::ServerFailure;
    }
    return a;
  }
};

// What every query of one lookup shares.
struct DnsLookup {
  EventLoop& loop;
  const ResolvConf& conf;
  std::uint16_t port;
  int family;
  Deadline deadline;
  std::size_t mostSockets;
  std::optional<AresOnLoop> resolver;  // made for the first query

  bool Over() const { return loop.WaitsEnded() || Clock::now() >= deadline; }

  // The channel, made once: one try of its own per query, its time-out
  // beyond every try's (the try's end is our timer), no search list, no
  // file read (every option given), and answers of every kind handed over.
  bool Ready() {
    if (resolver) return resolver->Channel() != nullptr;
    resolver.emplace(loop, mostSockets);
    ares_options options{};
    options.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH | (conf.useTcp ? ARES_FLAG_USEVC : 0);
    options.timeout = std::max(RemainingMs(deadline), 1);
    options.tries = 1;
    options.ndots = 1;
    options.lookups = const_cast<char*>("b");
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
                     ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST;
    return resolver->Init(options, mask);
  }

  bool PointAt(std::size_t index) {
    const IpAddress& server = conf.servers[index];
    ares_addr_port_node node{};
    node.family = server.family;
    if (server.family == AF_INET)
      node.addr.addr4 = server.v4;
    else
      std::memcpy(&node.addr.addr6, &server.v6, sizeof server.v6);
    node.udp_port = node.tcp_port = port;
    return ::ares_set_servers_ports(resolver->Channel(), &node) == ARES_SUCCESS;
  }
};

// One try: `name` asked of the server at `index`, until its answers or
// `until`.
Task<Answer> AskServer(DnsLookup& l, std::string name, std::size_t index, Deadline until) {
  Try t;
  if (!l.Ready() || !l.PointAt(index)) co_return Answer{};
  t.resolver = &*l.resolver;
  if (l.family != AF_INET6) t.queries[t.count++].type = kTypeA;
  if (l.family != AF_INET && !l.conf.noAaaa) t.queries[t.count++].type = kTypeAaaa;
  if (t.count == 0) co_return Answer{Reply::NoData, {}};
  t.pending = t.count;
  t.resolver->Restart();
  for (std::size_t i = 0; i < t.count; ++i) {
    t.queries[i].owner = &t;
    ::ares_query(l.resolver->Channel(), name.c_str(), kClassIn, t.queries[i].type, &Try::Answered, &t.queries[i]);
  }
  const bool finished = co_await t.resolver->Wait(until);
  // The try's time is up (or the loop's waits ended, or the loop refused a
  // socket): what has not come is not waited for. Cancelling closes the
  // server's sockets, as c-ares closes them when its last query ends.
  if (!finished || t.pending > 0) ::ares_cancel(l.resolver->Channel());
  co_return t.Outcome();
}

// `name` asked of the servers, as glibc's res_send asks: rounds of
// `attempts`, each over every server in resolv.conf's order (from the next
// one in turn under `rotate`), until one gives an answer for the name. A
// server that fails (SERVFAIL), refuses or keeps silent passes the name on
// to the next. Ends with ServerFailure when a server said SERVFAIL, else
// None.
Task<Answer> AskServers(DnsLookup& l, std::string name) {
  const std::size_t count = l.conf.servers.size();
  std::size_t first = 0;
  if (l.conf.rotate) first = ThisLoopsResolver().nextServer++ % count;
  Answer last;
  for (int round = 0; round < l.conf.attempts; ++round) {
    for (std::size_t k = 0; k < count; ++k) {
      if (l.Over()) co_return last;
      const std::size_t index = (first + k) % count;
      const Deadline until =
          std::min(Clock::now() + std::chrono::seconds(TryTimeOutSeconds(l.conf, index)), l.deadline);
      Answer answer = co_await AskServer(l, name, index, until);
      if (answer.reply == Reply::Found || answer.reply == Reply::NoSuchName || answer.reply == Reply::NoData)
        co_return answer;
      if (answer.reply == Reply::ServerFailure) last = std::move(answer);
    }
  }
  co_return last;
}

// A name the DNS source asks, and whether it is one of the search list's.
struct NameToAsk {
  std::string name;
  bool searched = false;
};

// The names glibc's res_search asks for `host`, in its order: a name with
// `ndots` dots or more as it is first; then the search list; then the name
// as it is, unless it was asked first, the root is on the search list, or
// no-tld-query keeps a name without a dot from being asked. A name ending
// with a dot (`absolute`, the dot taken off) is asked as it is only.
std::vector<NameToAsk> NamesToAsk(const ResolvConf& conf, const std::string& host, bool absolute) {
  if (absolute) return {NameToAsk{host, false}};
  const auto dots = static_cast<int>(std::count(host.begin(), host.end(), '.'));
  std::vector<NameToAsk> names;
  const bool asIsFirst = dots >= conf.ndots;
  if (asIsFirst) names.push_back(NameToAsk{host, false});
  bool rootSearched = false;
  for (const std::string& domain : conf.search) {
    rootSearched = rootSearched || domain.empty();
    names.push_back(NameToAsk{domain.empty() ? host : host + "." + domain, true});
  }
  if ((dots > 0 || conf.search.empty() || !conf.noTldQuery) && !asIsFirst && !rootSearched)
    names.push_back(NameToAsk{host, false});
  return names;
}

struct SourceResult {
  SourceStatus status = SourceStatus::NotFound;
  std::vector<IpAddress> addresses;
};

// The DNS source: the names of NamesToAsk asked in turn until one has
// addresses. The search list passes on after NXDOMAIN, NODATA and SERVFAIL,
// and ends where no server answered (silent, refused; the name as it is is
// still asked then), as glibc's does. Success with the addresses; NotFound
// when every name asked has none; Unavailable when a name went unanswered
// or the time ran out, as glibc's DNS source is then.
Task<SourceResult> LookUpInDns(DnsLookup& l, std::string host) {
  SourceResult result;
  const bool absolute = !host.empty() && host.back() == '.';
  if (absolute) host.pop_back();
  const std::vector<NameToAsk> names = NamesToAsk(l.conf, host, absolute);
  bool searchEnded = false;
  bool unanswered = false;
  for (const NameToAsk& n : names) {
    if (l.Over()) break;
    if (n.searched && searchEnded) continue;
    Answer answer = co_await AskServers(l, n.name);
    if (answer.reply == Reply::Found) {
      result.status = SourceStatus::Success;
      result.addresses = std::move(answer.addresses);
      co_return result;
    }
    if (answer.reply == Reply::None || answer.reply == Reply::ServerFailure) unanswered = true;
    if (n.searched && answer.reply == Reply::None) searchEnded = true;
  }
  result.status = unanswered || l.Over() ? SourceStatus::Unavailable : SourceStatus::NotFound;
  co_return result;
}

// `found` as addresses with `port`, each once.
std::vector<Address> WithPort(const std::vector<IpAddress>& found, int port) {
  std::vector<Address> addresses;
  addresses.reserve(found.size());
  for (const IpAddress& ip : found) {
    Address a;
    if (ip.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      v4->sin_addr = ip.v4;
      a.length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      v6->sin6_addr = ip.v6;
      a.length = sizeof(sockaddr_in6);
    }
    a.family = ip.family;
    const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const Address& b) {
      return b.length == a.length && std::memcmp(&b.storage, &a.storage, a.length) == 0;
    });
    if (!seen) addresses.push_back(a);
  }
  return addresses;
}

}  // namespace

Task<std::vector<Address>> Resolve(EventLoop& loop, std::string host, int port, int family, int socketType,
                                   Deadline deadline) {
  return Resolve(loop, std::move(host), port, family, socketType, deadline, kHostTestDescriptors);
}

Task<std::vector<Address>> Resolve(EventLoop& loop, std::string host, int port, int family,
                                   [[maybe_unused]] int socketType, Deadline deadline, std::size_t mostSockets) {
  if (const auto literal = LiteralAddress(host, port, family)) co_return std::vector<Address>{*literal};
  if (IsLiteralAddress(host)) co_return std::vector<Address>{};  // an address of the other family
  if (loop.WaitsEnded()) co_return std::vector<Address>{};

  co_await OnLoopThread(loop);  // the channel's sockets and the loop's files are the loop thread's
  LoopResolver& own = ThisLoopsResolver();
  const ResolverSetup setup = own.cache.Current(own.files);
  DnsLookup dns{loop, *setup.conf, own.files.port, family, deadline, mostSockets, std::nullopt};

  // nsswitch.conf's sources in their order: each one's outcome either ends
  // the lookup or passes it on, as its actions say.
  SourceResult outcome;
  for (const HostsStep& step : *setup.steps) {
    if (dns.Over()) co_return std::vector<Address>{};
    if (step.source == HostsSource::Files) {
      outcome.addresses = setup.hosts ? setup.hosts->Find(host, family) : std::vector<IpAddress>{};
      outcome.status = !setup.hosts ? SourceStatus::Unavailable
                       : outcome.addresses.empty() ? SourceStatus::NotFound
                                                   : SourceStatus::Success;
    } else {
      outcome = co_await LookUpInDns(dns, host);
    }
    if (step.returns[static_cast<std::size_t>(outcome.status)]) break;
  }
  if (outcome.status != SourceStatus::Success || loop.WaitsEnded()) co_return std::vector<Address>{};
  // The DNS queries are over, so their sockets are closed: the order's
  // sockets come one at a time after them.
  std::vector<Address> addresses = WithPort(outcome.addresses, port);
  OrderAsGetaddrinfo(addresses);
  co_return addresses;
}

}  // namespace korvane::host_probes

namespace korvane {

bool SetLoopResolverFiles(EventLoop& loop, ResolverFiles files) {
  try {
    if (loop.InLoopThread()) {
      host_probes::ThisLoopsResolver().files = std::move(files);
      return true;
    }
    auto set = std::make_shared<std::promise<void>>();
    std::future<void> done = set->get_future();
    loop.Post([set, files = std::move(files)]() mutable {
      host_probes::ThisLoopsResolver().files = std::move(files);
      set->set_value();
    });
    done.wait();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace korvane
