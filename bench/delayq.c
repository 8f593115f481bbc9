// delayq: holds every packet of an NFQUEUE queue for a fixed time, then
// accepts it. Used by bench/run to give the benchmark origin a round-trip
// latency on kernels without the netem qdisc.
//
//   delayq <queue-num> <delay-us>
//
// Packets are released in arrival order: with a constant delay the release
// times are monotonic, so a FIFO and one batch verdict per wake-up suffice
// (a batch verdict accepts every pending id up to the one given).
// Only packet metadata is copied to user space; GSO packets stay whole.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

enum { kRing = 1 << 18 };

struct Pending {
  uint32_t id;
  int64_t due_ns;
};

static struct Pending ring[kRing];
static size_t head, tail;  // ring[head..tail) are waiting
static int64_t delay_ns;
static uint64_t queued, overflow;
static volatile sig_atomic_t stop;

static int64_t NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void OnSignal(int sig) {
  (void)sig;
  stop = 1;
}

static int OnPacket(struct nfq_q_handle* qh, struct nfgenmsg* msg, struct nfq_data* nfa, void* data) {
  (void)msg;
  (void)data;
  struct nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == NULL) return 0;
  uint32_t id = ntohl(ph->packet_id);
  if (tail - head >= kRing) {
    // Never expected: the kernel queue is far shorter than the ring. Let the
    // packet through rather than stall the connection.
    overflow++;
    return nfq_set_verdict(qh, id, NF_ACCEPT, 0, NULL);
  }
  ring[tail % kRing] = (struct Pending){id, NowNs() + delay_ns};
  tail++;
  queued++;
  return 0;
}

static void ReleaseDue(struct nfq_q_handle* qh) {
  int64_t now = NowNs();
  uint32_t last = 0;
  int any = 0;
  while (head != tail && ring[head % kRing].due_ns <= now) {
    last = ring[head % kRing].id;
    any = 1;
    head++;
  }
  if (any) nfq_set_verdict_batch(qh, last, NF_ACCEPT);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <queue-num> <delay-us>\n", argv[0]);
    return 2;
  }
  int queue_num = (int)strtol(argv[1], NULL, 10);
  delay_ns = strtoll(argv[2], NULL, 10) * 1000;

  struct nfq_handle* h = nfq_open();
  if (h == NULL) {
    perror("delayq: nfq_open");
    return 1;
  }
  nfq_unbind_pf(h, AF_INET);
  if (nfq_bind_pf(h, AF_INET) < 0) {
    perror("delayq: nfq_bind_pf");
    return 1;
  }
  struct nfq_q_handle* qh = nfq_create_queue(h, (uint16_t)queue_num, &OnPacket, NULL);
  if (qh == NULL) {
    perror("delayq: nfq_create_queue");
    return 1;
  }
  if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0) {
    perror("delayq: nfq_set_mode");
    return 1;
  }
  nfq_set_queue_maxlen(qh, 65536);
  // GSO: hand over whole offload packets instead of segmenting them.
  // FAIL_OPEN: if the kernel queue ever fills, accept instead of dropping.
  uint32_t flags = NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN;
  if (nfq_set_queue_flags(qh, flags, flags) < 0) fprintf(stderr, "delayq: queue flags not supported\n");

  int fd = nfq_fd(h);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 64 << 20);
  int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  printf("delayq: queue %d, delay %lld us\n", queue_num, (long long)(delay_ns / 1000));
  fflush(stdout);

  static char buf[1 << 16];
  while (!stop) {
    struct timespec timeout = {1, 0};
    if (head != tail) {
      int64_t wait = ring[head % kRing].due_ns - NowNs();
      if (wait < 0) wait = 0;
      timeout.tv_sec = wait / 1000000000;
      timeout.tv_nsec = wait % 1000000000;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int n = ppoll(&pfd, 1, &timeout, NULL);
    if (n < 0 && errno != EINTR) {
      perror("delayq: ppoll");
      break;
    }
    if (n > 0) {
      for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          if (errno == ENOBUFS) continue;
          perror("delayq: recv");
          stop = 1;
          break;
        }
        nfq_handle_packet(h, buf, (int)got);
      }
    }
    ReleaseDue(qh);
  }
  // Let whatever is still held go before the queue disappears.
  if (head != tail) nfq_set_verdict_batch(qh, ring[(tail - 1) % kRing].id, NF_ACCEPT);
  fprintf(stderr, "delayq: %llu packets delayed, %llu passed on overflow\n", (unsigned long long)queued,
          (unsigned long long)overflow);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
