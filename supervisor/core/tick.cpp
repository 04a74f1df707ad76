/*
 * Each tick checks the timed action, then tests one watched daemon. The cursor stays on a daemon
 * whose ping is unanswered; otherwise it moves to the next slot in use, and the free-memory check
 * runs when it wraps past the end.
 */
#include "tick.hpp"

#include <signal.h>

#include <climits>
#include <cstdio>

#include "commands.hpp"
#include "memory.hpp"
#include "wtrace.hpp"

namespace vela::wardend {

void ping(State &st, daemon_slot &s) {
  // Zero means no outstanding ping, so sequence numbers stay between 1 and INT32_MAX and wrap back
  // to 1.
  if (st.ping_seq <= 0) st.ping_seq = 1;
  char msg[128];
  std::snprintf(msg, sizeof msg, "%s&seq=%d", "cmd=query&from=wardend&get=status", st.ping_seq);
  send_to(s.channel, msg);
  s.seq = st.ping_seq;
  st.ping_seq = st.ping_seq == INT32_MAX ? 1 : st.ping_seq + 1;
}

void tick(State &st) {
  cmd_que(st, "cmd=que&check=action");

  daemon_slot *cur = &st.table[st.cursor];
  if (!in_use(*cur) || cur->failed == 0) {
    if (st.debug > 0) WTRACE("WARDEND(%d)->last test ok", st.debug);
    int next = -1;
    for (int i = st.cursor + 1; i < kSlots && next < 0; ++i)
      if (in_use(st.table[i])) next = i;
    // No slot in use after the cursor ends a pass; the search restarts at slot 0.
    if (next < 0) {
      totmemtest(st);
      for (int i = 0; i < kSlots && next < 0; ++i)
        if (in_use(st.table[i])) next = i;
      if (next < 0) return;
    }
    st.cursor = next;
    cur = &st.table[next];
  }

  daemon_slot &s = *cur;
  if (st.debug > 0) WTRACE("WARDEND(%d)->[%s] test status %d", st.debug, s.channel, s.failed);
  switch (s.failed) {
    case 0:
      daemon_mem_chk(st, s);
      ping(st, s);
      break;
    case 1:
    case 2:
      ping(st, s);
      break;
    case 3:
      if (kill_watched(st, s, SIGTERM) == 0) {
        WTRACE("WARDEND(%d)->Killing daemon [%s] DONE!", st.debug, s.channel);
        free_slot(s);
      } else {
        WTRACE("WARDEND(%d)->###Killing daemon [%s] FAILED!\n###", st.debug, s.channel);
      }
      break;
    case 4:
      WTRACE("WARDEND(%d)-> Error state 4", st.debug);
      break;
    default:
      WTRACE("WARDEND(%d)-> Error state %d , removing obj.", st.debug, s.failed);
      free_slot(s);
      ++st.failed_objs;
      break;
  }
  // Every kept daemon's count rises each tick: a failed kill at 3 gives 4 (traced), and at 5 the
  // slot is removed.
  if (in_use(s)) ++s.failed;
}

}  // namespace vela::wardend
