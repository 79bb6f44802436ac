// How much a TCP peer has read, and sent: the kernel's counts of acknowledged and
// received bytes. Kept apart
// because the kernel's TCP header cannot be mixed with the C library's.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "server/impl.h"

namespace vellumark::server {

int64_t BytesAcked(int fd) {
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return -1;
  return static_cast<int64_t>(ti.tcpi_bytes_acked);
}

int64_t BytesReceived(int fd) {
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return -1;
  return static_cast<int64_t>(ti.tcpi_bytes_received);
}

}  // namespace vellumark::server
