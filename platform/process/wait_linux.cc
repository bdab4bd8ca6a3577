#include "platform/process/wait_linux.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <memory>

#include "platform/pc/host.h"
#include "platform/process/linux.h"

namespace {

// Room for the usual sources (terminal, link in and out, listener, watchers) without
// an allocation; more grow the table rather than be dropped.
constexpr int kInlineSources = 8;
constexpr int kMaxFlushers = 8;

struct Source {
  int fd;
  short events;
  bool muted;
  void (*ready)(short);
};

Source gInlineSources[kInlineSources];
Source* gSources = gInlineSources;
int gSourceCapacity = kInlineSources;
int gSourceCount = 0;
void (*gFlushers[kMaxFlushers])();
int gFlusherCount = 0;
void (*gDrawFlusher)() = nullptr;
bool (*gBeforeWait)() = nullptr;
bool gFlushing = false;
bool gSkipDraw = false;  // a paced wait that is not yet due to draw
long long gLastPacedDrawMs = -1000000;
long long gLastLookNs = -1000000000LL;
sig_atomic_t gSignalsAnswered = 0;  // gLinuxSignalsNoted when the last sleep returned

long long CoarseNowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

unsigned long gWaitLooks = 0;
unsigned gWaitCallsToClock = 1;  // the first call reads the clock

void WaitAddSource(int fd, short events, void (*ready)(short revents)) {
  for (int i = 0; i < gSourceCount; ++i) {
    if (gSources[i].fd == fd) {
      gSources[i] = {fd, events, false, ready};
      return;
    }
  }
  if (gSourceCount == gSourceCapacity) {
    // Kept for the life of the process: a wait running at exit may still read it.
    Source* grown = new Source[static_cast<size_t>(gSourceCapacity) * 2];
    for (int i = 0; i < gSourceCount; ++i) grown[i] = gSources[i];
    if (gSources != gInlineSources) delete[] gSources;
    gSources = grown;
    gSourceCapacity *= 2;
  }
  gSources[gSourceCount++] = {fd, events, false, ready};
}

void WaitRemoveSource(int fd) {
  for (int i = 0; i < gSourceCount; ++i) {
    if (gSources[i].fd == fd) {
      for (int j = i + 1; j < gSourceCount; ++j) gSources[j - 1] = gSources[j];
      --gSourceCount;
      return;
    }
  }
}

void WaitAddFlusher(void (*flush)()) {
  for (int i = 0; i < gFlusherCount; ++i)
    if (gFlushers[i] == flush) return;
  if (gFlusherCount < kMaxFlushers) gFlushers[gFlusherCount++] = flush;
}

void WaitSetDrawFlusher(void (*flush)()) { gDrawFlusher = flush; }
void WaitSetBeforeWait(bool (*check)()) { gBeforeWait = check; }

void WaitFlushAll() {
  if (gFlushing) return;  // a flusher that waits must not flush itself again
  gFlushing = true;
  for (int i = 0; i < gFlusherCount; ++i) gFlushers[i]();
  if (gDrawFlusher && !gSkipDraw) gDrawFlusher();
  gFlushing = false;
}

bool WaitForInput(int timeoutMs) {
  const bool newInput = gBeforeWait && gBeforeWait();
  WaitFlushAll();
  // On the stack as long as the sources fit (a callback may wait again); beyond that,
  // for this wait only. One more slot is for the signals' wake descriptor.
  using Ready = void (*)(short);
  struct pollfd inlineFds[kInlineSources + 1];
  Ready inlineReady[kInlineSources + 1];
  struct pollfd* fds = inlineFds;
  Ready* ready = inlineReady;
  std::unique_ptr<struct pollfd[]> moreFds;
  std::unique_ptr<Ready[]> moreReady;
  if (gSourceCount > kInlineSources) {
    moreFds.reset(new struct pollfd[static_cast<size_t>(gSourceCount) + 1]);
    moreReady.reset(new Ready[static_cast<size_t>(gSourceCount) + 1]);
    fds = moreFds.get();
    ready = moreReady.get();
  }
  int n = 0;
  for (int i = 0; i < gSourceCount; ++i) {
    if (gSources[i].muted) continue;
    fds[n] = {gSources[i].fd, gSources[i].events, 0};
    ready[n] = gSources[i].ready;
    ++n;
  }
  int r;
  if (timeoutMs == 0) {
    r = poll(fds, static_cast<nfds_t>(n), 0);
  } else if (const int wake = LinuxWakeFd(); wake >= 0) {
    // A signal that came after the last sleep returned (while the door worked, or in the
    // flushers' writes) has set its flag after the door's last look at it: this wait
    // then only looks, so that the door answers it now rather than after the timeout.
    // One that comes after this check writes the wake descriptor, which ends the sleep.
    fds[n] = {wake, POLLIN, 0};
    ready[n] = nullptr;
    const sig_atomic_t noted = gLinuxSignalsNoted;
    if (newInput || noted != gSignalsAnswered) timeoutMs = 0;
    r = poll(fds, static_cast<nfds_t>(n + 1), timeoutMs);
    // Counted before the drain: one that comes between the two is still unanswered.
    gSignalsAnswered = gLinuxSignalsNoted;
    if (r > 0 && fds[n].revents != 0) {
      LinuxDrainWake();
      --r;
    }
  } else {
    // No wake descriptor (out of descriptors): signals are held from that check until
    // ppoll sleeps, which lets them in.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    if (newInput || gLinuxSignalsNoted != gSignalsAnswered) timeoutMs = 0;
    struct timespec ts = {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    r = ppoll(fds, static_cast<nfds_t>(n), timeoutMs < 0 ? nullptr : &ts, &old);
    gSignalsAnswered = gLinuxSignalsNoted;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ++gWaitLooks;
  gLastLookNs = CoarseNowNs();
  if (r <= 0) return false;  // timeout, or a signal (EINTR) ended the sleep
  bool any = false;
  for (int i = 0; i < n; ++i) {
    short revents = fds[i].revents;
    if (revents == 0) continue;
    // A callback of an earlier descriptor may have removed or replaced this one.
    Source* s = nullptr;
    for (int j = 0; j < gSourceCount; ++j)
      if (gSources[j].fd == fds[i].fd && gSources[j].ready == ready[i]) s = &gSources[j];
    if (!s || s->muted) continue;
    any = true;
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN)) s->muted = true;
    ready[i](revents);
  }
  return any;
}

bool WaitForInputPaced(int timeoutMs) {
  const long long now = WaitNowMs();
  const long long due = gLastPacedDrawMs + kPacedDrawMs;
  if (now >= due) {
    gLastPacedDrawMs = now;
  } else {
    gSkipDraw = true;
    if (timeoutMs < 0 || timeoutMs > due - now) timeoutMs = static_cast<int>(due - now);
  }
  bool any = WaitForInput(timeoutMs);
  gSkipDraw = false;
  return any;
}

__attribute__((noinline)) bool WaitPollNowSlow() {
  gWaitCallsToClock = kWaitCallsPerClockRead;
  if (CoarseNowNs() - gLastLookNs < 1000000LL) return false;
  WaitForInput(0);
  return true;
}

long long WaitNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000;
}

// The PC's look at the keyboard (host.h) is a look of this core: keys reach the console's
// queue when a look finds them, and a Ctrl-C noted by the signal handler is turned into a
// break at the same look (the before-wait check).
void HostPollKeyboard() { WaitPollNow(); }
