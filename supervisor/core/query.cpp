#include "query.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.hpp"
#include "wtrace.hpp"

namespace vela::wardend {
namespace {

// A list like every other of the browse answers: each name ends in ",", the form the renderer
// (libqtext) takes items from; text after the last "," is no item to it.
constexpr const char *kParamNames = "pid,vsz,vsz_max,rss,rss_max,level,failed,";

// Sends `text` to the asker, or writes it to the trace when the asker is "console".
void deliver(const std::string &to, const char *text) {
  if (to == "console") trace_printf("wardend:%s: %s", "cmd_query", text);
  else send_to(to.c_str(), text);
}

// The "stats" answer: the list of daemons, a header, and one line of figures per daemon. When
// the whole table does not fit, the answer holds as many whole daemons (list entry and line) as
// fit, in table order, and "cut" = the number left out.
bool stats_answer(const State &st, char *ans) {
  std::vector<const daemon_slot *> watched;
  for (const auto &s : st.table)
    if (in_use(s)) watched.push_back(&s);
  const std::string head(ans);
  for (size_t n = watched.size() + 1; n-- > 0;) {
    std::strcpy(ans, head.c_str());
    std::string list = "parameters:header,";
    for (size_t i = 0; i < n; ++i) (list += watched[i]->channel) += ',';
    bool fits = cmd_arg_nput("answer", list.c_str(), ans, kAnswerSize) == 0 &&
                cmd_arg_nput("header", "pid,vsz/m,rss/m,level,failed", ans, kAnswerSize) == 0;
    for (size_t i = 0; fits && i < n; ++i) {
      const daemon_slot &s = *watched[i];
      char line[128];
      std::snprintf(line, sizeof line, "%d,%d/%d,%d/%d,%d,%d\n", s.pid, s.vsz, s.vsz_max, s.rss,
                    s.rss_max, s.level, s.failed);
      fits = cmd_arg_nput(s.channel, line, ans, kAnswerSize) == 0;
    }
    if (fits && n < watched.size())
      fits = cmd_arg_nput("cut", std::to_string(watched.size() - n).c_str(), ans, kAnswerSize) == 0;
    if (fits) {
      if (n < watched.size())
        WTRACE("WARDEND(%d)-> stats answer holds %zu of %zu daemons", st.debug, n, watched.size());
      return true;
    }
  }
  std::strcpy(ans, head.c_str());
  return false;
}

// One figure of a daemon by its parameter name; empty for an unknown name.
std::string slot_param(const daemon_slot &s, std::string_view name) {
  const std::pair<const char *, int32_t> fields[] = {
      {"pid", s.pid},         {"vsz", s.vsz},     {"vsz_max", s.vsz_max}, {"rss", s.rss},
      {"rss_max", s.rss_max}, {"level", s.level}, {"failed", s.failed}};
  for (auto &[n, v] : fields)
    if (name == n) return std::to_string(v);
  return "";
}

// The nested browse of "parameters": groups, daemons, a daemon's parameter names, one figure.
// Each level is a message nested as the value of the level above. False when it does not fit.
bool parameters_answer(const State &st, const std::string &get, char *ans) {
  std::array<char, kMsgSize> params{}, daemons{}, inner{}, level3{}, level4{}, wrapped{};
  if (cmd_arg_nget("parameters", get.c_str(), params.data(), kMsgSize) <= 0) {
    std::strcpy(inner.data(), "daemons,");
  } else if (cmd_arg_nget("daemons", params.data(), daemons.data(), kMsgSize) <= 0) {
    std::string list;
    for (const auto &s : st.table)
      if (in_use(s)) (list += s.channel) += ',';
    WTRACE("daemon list");
    if (cmd_arg_nput("daemons", list.c_str(), inner.data(), kMsgSize) < 0) return false;
  } else {
    std::string_view dv(daemons.data());
    size_t eq = dv.find('=');
    std::string name(dv.substr(0, eq));
    if (name.size() > kChannelChars) {
      WTRACE("WARDEND(%d)-> daemon name longer than %zu characters, refused", st.debug, kChannelChars);
      return false;
    }
    const daemon_slot *s = find_slot(st, name);
    if (eq == std::string_view::npos) {
      if (cmd_arg_nput(name.c_str(), s ? kParamNames : "", level3.data(), kMsgSize) < 0) return false;
    } else {
      std::array<char, kMsgSize> pname{};
      if (cmd_arg_nget(name.c_str(), daemons.data(), pname.data(), kMsgSize) <= 0) {
        WTRACE("error - impossible state");
        if (cmd_arg_nput(name.c_str(), "", level3.data(), kMsgSize) < 0) return false;
      } else if (!s) {
        if (cmd_arg_nput(name.c_str(), "", level3.data(), kMsgSize) < 0) return false;
      } else {
        std::string v = slot_param(*s, pname.data());
        if (cmd_arg_nput(pname.data(), v.c_str(), level4.data(), kMsgSize) < 0 ||
            cmd_arg_nput(name.c_str(), level4.data(), level3.data(), kMsgSize) < 0)
          return false;
      }
    }
    if (cmd_arg_nput("daemons", level3.data(), inner.data(), kMsgSize) < 0) return false;
  }
  return cmd_arg_nput("parameters", inner.data(), wrapped.data(), kMsgSize) == 0 &&
         cmd_arg_nput("get", wrapped.data(), ans, kAnswerSize) == 0;
}

// The asker's channel, at most 59 characters. A browser page's renderer writes its follow-up
// queries with a blank after its own channel's name, the last thing in the text; no channel name
// ends in a blank, so blanks at the end are dropped (and nothing else) rather than answering a
// channel that does not exist. False when there is nowhere to answer.
bool asker_channel(const char *msg, std::string &from) {
  constexpr size_t kMax = 59;
  if (get_arg("from", msg, from, kMsgSize - 1) != arg::ok) return false;
  size_t end = from.find_last_not_of(" \t");
  from.erase(end == std::string::npos ? 0 : end + 1);
  if (from.size() > kMax) {
    WTRACE("WARDEND=> value of \"from\" longer than %zu characters, refused", kMax);
    return false;
  }
  return !from.empty();
}

}  // namespace

void cmd_query(State &st, const char *msg) {
  std::string from, seq, get;
  if (!asker_channel(msg, from)) return;  // nowhere to answer
  arg has_seq = get_arg("seq", msg, seq, 29);
  if (has_seq == arg::too_long || get_arg("get", msg, get, kMsgSize - 1) == arg::too_long) return;

  std::array<char, kAnswerSize> ans{};
  cmd_arg_nput("cmd", "reply", ans.data(), kAnswerSize);
  cmd_arg_nput("from", "wardend", ans.data(), kAnswerSize);
  if (has_seq == arg::ok) cmd_arg_nput("seq", seq.c_str(), ans.data(), kAnswerSize);
  std::array<char, kAnswerSize> head = ans;

  bool fits = true;
  if (get == "id") fits = cmd_arg_nput("answer", kVersion, ans.data(), kAnswerSize) == 0;
  else if (get == "status") fits = cmd_arg_nput("answer", "OK", ans.data(), kAnswerSize) == 0;
  else if (get == "stats") fits = stats_answer(st, ans.data());
  else if (get.starts_with("parameters")) fits = parameters_answer(st, get, ans.data());
  if (!fits) {
    // Never half an answer: the asker gets the bare reply, without the part that did not fit.
    WTRACE("WARDEND(%d)-> answer to \"%s\" does not fit in %d bytes, sent without it", st.debug,
           get.c_str(), kAnswerSize);
    ans = head;
  }
  deliver(from, ans.data());
}

}  // namespace vela::wardend
