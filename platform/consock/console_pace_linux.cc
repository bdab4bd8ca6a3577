/*
 * Limits how often something happens by credit that refills with time, and wakes callers that ran
 * out. PaceResumeLater relies on the credit and time left by a preceding PaceTake or PaceTokens.
 * One timer, watched by the wait loop, serves all resume functions through unlocked globals.
 */
#include "platform/consock/console_pace_linux.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/process/wait_linux.h"

namespace {

int gTimerFd = -1;
long long gArmedAtMs = -1;  // when the timer fires; -1 when it is not armed
constexpr int kMaxResumers = 4;
void (*gResumers[kMaxResumers])() = {};
bool gWanted[kMaxResumers] = {};

// Credit counts thousandths of a token, so milliseconds times `perSecond` needs no division: 50 ms
// at 10 a second adds 500, half a token. Negative credit marks a pace not yet used, which starts
// full.
void Refill(Pace& p, int perSecond, int burst) {
  const long long now = WaitNowMs();
  const long long full = static_cast<long long>(burst) * 1000;
  if (p.credit < 0) {
    p.credit = full;
  } else {
    p.credit = std::min(full, p.credit + (now - p.atMs) * perSecond);
  }
  p.atMs = now;
}

void OnTimer(short) {
  uint64_t expirations;
  ssize_t ignored = read(gTimerFd, &expirations, sizeof expirations);
  (void)ignored;
  // The armed time and the wanted flags are cleared before the calls, because a resume function
  // may ask for another wake-up.
  gArmedAtMs = -1;
  bool wanted[kMaxResumers];
  std::copy(gWanted, gWanted + kMaxResumers, wanted);
  std::fill(gWanted, gWanted + kMaxResumers, false);
  for (int i = 0; i < kMaxResumers; ++i)
    if (wanted[i] && gResumers[i]) gResumers[i]();
}

}  // namespace

bool PaceTake(Pace& p, int perSecond, int burst) {
  Refill(p, perSecond, burst);
  if (p.credit < 1000) return false;
  p.credit -= 1000;
  return true;
}

int PaceTokens(Pace& p, int perSecond, int burst) {
  Refill(p, perSecond, burst);
  return static_cast<int>(p.credit / 1000);
}

void PaceResumeLater(const Pace& p, int perSecond, void (*resume)()) {
  int slot = -1;
  for (int i = 0; i < kMaxResumers && slot < 0; ++i)
    if (gResumers[i] == resume || !gResumers[i]) slot = i;
  if (slot < 0) return;
  gResumers[slot] = resume;
  gWanted[slot] = true;
  if (gTimerFd < 0) {
    gTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (gTimerFd < 0) return;
    WaitAddSource(gTimerFd, POLLIN, OnTimer);
  }
  const long long missing = std::max(0LL, 1000 - std::max(0LL, p.credit));
  // Rounded up so the token is whole when the timer fires: 605 missing at 10 a second gives 61 ms.
  const long long due = p.atMs + std::max(1LL, (missing + perSecond - 1) / perSecond);
  if (gArmedAtMs >= 0 && gArmedAtMs <= due) return;
  // At least 1 ms, since a zero time would disarm the timer.
  long long in = std::max(1LL, due - WaitNowMs());
  struct itimerspec t {};
  t.it_value.tv_sec = in / 1000;
  t.it_value.tv_nsec = (in % 1000) * 1000000;
  if (timerfd_settime(gTimerFd, 0, &t, nullptr) == 0) gArmedAtMs = due;
}

void PaceStop() {
  if (gTimerFd < 0) return;
  WaitRemoveSource(gTimerFd);
  close(gTimerFd);
  gTimerFd = -1;
  gArmedAtMs = -1;
}
