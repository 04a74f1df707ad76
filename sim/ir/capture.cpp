// Capture text of the Linux IR tools read into messages: LIRC's mode2 (its banner, "pulse N" /
// "space N" / "timeout N" lines, and the columns of "mode2 -m"), ir-ctl's output and files
// (signed or unsigned runs, "carrier", "timeout", "overflow" and "scancode PROTOCOL:VALUE"
// lines, the same as "#" comments where ir-ctl writes them so).
#include <cstdlib>
#include <sstream>

#include "irencode.hpp"

namespace irsim {

namespace {

constexpr double kMessageGapUs = 20000;  // a space this long ends a message
constexpr double kIdleMarker = 16777215;  // mode2's "space 16777215": the line was idle, length unknown
constexpr double kMaxRunUs = 100000000;  // 100 s: anything longer is no run of a capture

constexpr const char *kExpected =
    "expected a run (pulse N, space N, +N, -N or N), timeout N, overflow, carrier N, "
    "scancode PROTOCOL:VALUE or a # comment";

struct reader {
  std::vector<message> &out;
  double final_gap;
  runs cur;
  int last = -1;  // kind of the last run read: -1 none yet, 1 pulse, 0 space

  void add(bool pulse, double us) {
    last = pulse ? 1 : 0;
    if (!pulse && us == kIdleMarker) {
      if (!cur.empty()) end(final_gap);
      return;
    }
    // A long space ends the message, also when the text gives it in pieces (spaces in a row
    // join, as the line shows them): the message's trailing space then adds to the gap.
    const bool joins_space = !pulse && !cur.empty() && !cur.back().pulse;
    if (!pulse && (us >= kMessageGapUs || (joins_space && cur.back().us + us >= kMessageGapUs))) {
      end(us);
      return;
    }
    if (cur.empty() && !pulse) {  // idle before a message: after one, it lengthens that one's gap
      if (!out.empty()) out.back().gap_us += us;
      return;
    }
    if (us <= 0) return;
    if (!cur.empty() && cur.back().pulse == pulse) cur.back().us += us;
    else cur.push_back({pulse, us});
  }
  // Ends the message in progress; `gap` follows its trailing space, if it has one.
  void end(double gap) {
    last = 0;
    if (!cur.empty() && !cur.back().pulse) {
      gap += cur.back().us;
      cur.pop_back();
    }
    if (!cur.empty()) out.push_back({cur, gap});
    else if (!out.empty()) out.back().gap_us += gap;
    cur.clear();
  }
  // The receiver's buffer overflowed: runs were lost here, so what follows is another message.
  // The length of the loss is unknown: the shortest gap that parts two messages stands for it.
  void overflow() {
    if (!cur.empty()) end(kMessageGapUs);
    last = 0;
  }
};

bool number(const std::string &s, double &v) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char *end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (*end || n < 0 || n > static_cast<long long>(kMaxRunUs)) return false;
  v = static_cast<double>(n);
  return true;
}

// A run word: "+N" (pulse), "-N" (space), "N" (the other kind than the run before it), or
// "N-pulse" / "N-space" (mode2 -m's mark on a run out of the expected order). `kind` is 1, 0 or
// -1 (alternating).
bool run_word(const std::string &w, int &kind, double &us) {
  if (w[0] == '+' || w[0] == '-') {
    kind = w[0] == '+' ? 1 : 0;
    return number(w.substr(1), us);
  }
  kind = -1;
  std::string n = w;
  for (const char *mark : {"-pulse", "-space"}) {
    size_t m = std::string(mark).size();
    if (n.size() > m && n.compare(n.size() - m, m, mark) == 0) {
      kind = mark[1] == 'p' ? 1 : 0;
      n.resize(n.size() - m);
      break;
    }
  }
  return number(n, us);
}

// A comment ir-ctl writes about the line: "# timeout N" and "# overflow" part messages.
void comment(const std::string &text, reader &rd) {
  std::istringstream c(text);
  std::string kw, n, extra;
  double v;
  if (!(c >> kw)) return;
  if (kw == "timeout" && c >> n && number(n, v) && !(c >> extra)) rd.end(v);
  else if (kw == "overflow" && !(c >> extra)) rd.overflow();
}

}  // namespace

bool parse_capture(const std::string &text, std::vector<message> &out, std::string &error, double final_gap_us) {
  std::vector<message> got;
  reader rd{got, final_gap_us, {}};
  std::istringstream in(text);
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    std::string clean;
    for (char ch : line)
      if (ch != '\r') clean += ch;
    line = clean;
    std::string note;
    bool has_note = false;
    if (size_t hash = line.find('#'); hash != std::string::npos) {
      note = line.substr(hash + 1);
      has_note = true;
      line.resize(hash);
    }
    std::istringstream words(line);
    std::string w;
    auto fail = [&](const std::string &why) {
      error = "line " + std::to_string(lineno) + ": " + why;
      return false;
    };
    bool first = true;
    while (words >> w) {
      // mode2's banner ("Using driver ... on device ...", "Trying device: ...", "Using device:
      // ...", warnings about the user it runs as): a line of its own, no timing.
      if (first && (w == "Using" || w == "Trying" || w == "Running" || w == "Warning:")) break;
      first = false;
      double v;
      int kind;
      if (w == "pulse" || w == "space" || w == "timeout" || w == "carrier") {
        std::string n;
        if (!(words >> n)) return fail("\"" + w + "\" needs a number (of " + (w == "carrier" ? "Hz" : "microseconds") + ")");
        if (!number(n, v))
          return fail("\"" + w + " " + n + "\": expected a number of " + (w == "carrier" ? "Hz" : "microseconds") +
                      " (0 to 100000000)");
        if (w == "timeout") rd.end(v);
        else if (w != "carrier") rd.add(w == "pulse", v);  // the carrier is no timing of the receiver's
      } else if (w == "overflow") {
        rd.overflow();
      } else if (w == "scancode") {
        std::string sc;
        if (!(words >> sc)) return fail("\"scancode\" needs PROTOCOL:VALUE");
        message m;
        std::string why;
        if (!encode_scancode(sc, m, why)) return fail("scancode \"" + sc + "\": " + why);
        rd.end(0);
        got.push_back(m);
        rd.last = 0;
      } else if (run_word(w, kind, v)) {
        // Unsigned values alternate with the run before; the first of a capture is a pulse,
        // unless it is as long as a gap between messages (mode2's idle space before the first).
        bool pulse = kind >= 0 ? kind == 1 : rd.last >= 0 ? rd.last == 0 : v < kMessageGapUs;
        rd.add(pulse, v);
      } else {
        return fail("\"" + w + "\": " + kExpected);
      }
    }
    if (has_note) comment(note, rd);
  }
  if (!rd.cur.empty()) rd.end(final_gap_us);
  out.insert(out.end(), got.begin(), got.end());
  return true;
}

}  // namespace irsim
