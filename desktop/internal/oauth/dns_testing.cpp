/*
 * Answers DNS questions over a loopback UDP socket from a table the test can change while it runs.
 * Start binds the socket and launches one thread, which runs Serve until the destructor raises
 * stop_; Serve passes each datagram to Reply and sends back what it returns, if anything. The
 * test's thread and the serving thread share the zones and the question counts, both under mu_.
 * Replies are built by hand, byte by byte, so that a zone's mode can break them on purpose.
 */
#include "desktop/internal/oauth/dns_testing.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"

namespace vellumark::oauth::testing {
namespace {

constexpr uint16_t kTypeMX = 15;
constexpr uint16_t kClassIN = 1;

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// Writes a name as length-prefixed labels ended by a zero byte: "a.bc" becomes 1 'a' 2 'b' 'c' 0.
// An empty name is the zero byte alone.
void PutName(std::string* out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out->push_back(static_cast<char>(dot - start));
    out->append(name, start, dot - start);
    start = dot + 1;
  }
  out->push_back('\0');
}

}  // namespace

base::Result<std::unique_ptr<DNSResponder>> DNSResponder::Start() {
  std::unique_ptr<DNSResponder> r(new DNSResponder());
  r->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (r->fd_ < 0) return base::Fail(base::Errorf("dns responder: socket: %s", strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(r->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Errorf("dns responder: bind: %s", strerror(errno)));
  }
  // The bind left the port at 0, so the kernel chose a free one; it has to be read back for
  // Address.
  socklen_t len = sizeof addr;
  getsockname(r->fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  r->port_ = ntohs(addr.sin_port);
  // Started last, once fd_ is set, because Serve reads it without a lock. The raw pointer stays
  // valid: the destructor joins the thread.
  r->thread_ = std::thread([p = r.get()] { p->Serve(); });
  return r;
}

DNSResponder::~DNSResponder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, so Serve cannot poll a closed descriptor.
  if (fd_ >= 0) close(fd_);
}

std::string DNSResponder::Address() const { return base::Sprintf("127.0.0.1:%d", port_); }

// Reply looks names up in lower case and without a final dot, so `domain` must be written that way
// to match.
void DNSResponder::Set(const std::string& domain, Zone zone) {
  std::lock_guard lock(mu_);
  zones_[domain] = std::move(zone);
}

int DNSResponder::Questions(const std::string& domain) const {
  std::lock_guard lock(mu_);
  auto it = questions_.find(domain);
  return it == questions_.end() ? 0 : it->second;
}

void DNSResponder::Serve() {
  char buf[1500];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no question arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string reply = Reply(std::string(buf, static_cast<size_t>(n)));
    if (!reply.empty()) {
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

std::string DNSResponder::Reply(const std::string& query) {
  if (query.size() < 12) return "";
  // The question: labels from offset 12, then type and class.
  std::string name;
  size_t i = 12;
  while (i < query.size() && query[i] != 0) {
    size_t n = static_cast<unsigned char>(query[i]);
    // A length above 63 is no plain label (compression pointers start at 0xc0), and a label may
    // not run past the datagram.
    if (n > 63 || i + 1 + n > query.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t k = 0; k < n; ++k) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[i + 1 + k])));
    }
    i += 1 + n;
  }
  // Here i is at the name's closing zero; type and class take four bytes more. For "a.b" the zero
  // is at 16 and the question ends at 21.
  if (i + 5 > query.size()) return "";
  size_t questionEnd = i + 5;
  uint16_t qtype = static_cast<uint16_t>((static_cast<unsigned char>(query[i + 1]) << 8) |
                                         static_cast<unsigned char>(query[i + 2]));
  Zone zone;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (qtype == kTypeMX) ++questions_[name];
    if (auto it = zones_.find(name); it != zones_.end()) {
      zone = it->second;
      known = true;
    }
  }
  // Comes after the count above, so Questions also counts what a silent domain received.
  if (known && zone.mode == Mode::kSilent) return "";
  std::vector<std::string> mx = qtype == kTypeMX ? zone.mx : std::vector<std::string>{};
  // Both broken modes need exactly one record to spoil, whatever the zone lists.
  if (zone.mode == Mode::kTruncated || zone.mode == Mode::kBadName) mx = {"x"};

  std::string out = query.substr(0, 2);  // the question's id
  Put16(&out, known ? 0x8180 : 0x8183);  // a response, recursion available; or NXDOMAIN
  Put16(&out, 1);
  Put16(&out, static_cast<uint16_t>(mx.size()));
  Put16(&out, 0);
  Put16(&out, 0);
  out.append(query, 12, questionEnd - 12);
  int preference = 10;
  for (const auto& host : mx) {
    // A pointer to offset 12, right behind the header, where the question was copied.
    Put16(&out, 0xc00c);  // the question's name
    Put16(&out, kTypeMX);
    Put16(&out, kClassIN);
    Put16(&out, 0);
    Put16(&out, 300);
    std::string rdata;
    Put16(&rdata, static_cast<uint16_t>(preference));
    preference += 10;
    if (zone.mode == Mode::kBadName) {
      Put16(&rdata, 0xc000 | 0x3ff0);  // a pointer far past the reply's end
    } else {
      PutName(&rdata, host);
    }
    if (zone.mode == Mode::kTruncated) {
      // For "x" the data is 5 bytes (preference 2, name 3), but the record claims 45.
      Put16(&out, static_cast<uint16_t>(rdata.size() + 40));
      out += rdata;
      break;
    }
    Put16(&out, static_cast<uint16_t>(rdata.size()));
    out += rdata;
  }
  return out;
}

}  // namespace vellumark::oauth::testing
