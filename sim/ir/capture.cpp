// Capture text of Linux IR tools (mode2 and the compact "+N -N" form) read into messages.
#include <cstdlib>
#include <sstream>

#include "irencode.hpp"

namespace irsim {

namespace {

constexpr double kMessageGapUs = 20000;  // a space this long ends a message

struct reader {
  std::vector<message> &out;
  runs cur;
  void add(bool pulse, double us) {
    if (!pulse && us >= kMessageGapUs) {
      end(us);
      return;
    }
    if (cur.empty() && !pulse) return;  // idle before the first pulse
    if (!cur.empty() && cur.back().pulse == pulse) cur.back().us += us;
    else cur.push_back({pulse, us});
  }
  void end(double gap) {
    if (!cur.empty() && !cur.back().pulse) {
      gap += cur.back().us;
      cur.pop_back();
    }
    if (!cur.empty()) out.push_back({cur, gap});
    else if (!out.empty()) out.back().gap_us += gap;
    cur.clear();
  }
};

bool number(const std::string &s, double &v) {
  if (s.empty()) return false;
  char *end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (*end || n < 0 || n > 100000000) return false;
  v = static_cast<double>(n);
  return true;
}

}  // namespace

bool parse_capture(const std::string &text, std::vector<message> &out, std::string &error, double final_gap_us) {
  reader rd{out, {}};
  std::istringstream in(text);
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    std::string comment;
    if (size_t hash = line.find('#'); hash != std::string::npos) {
      comment = line.substr(hash + 1);
      line.resize(hash);
    }
    std::istringstream words(line);
    std::string w;
    auto fail = [&](const std::string &why) {
      error = "line " + std::to_string(lineno) + ": " + why;
      return false;
    };
    while (words >> w) {
      double v;
      if (w == "pulse" || w == "space" || w == "timeout") {
        std::string n;
        if (!(words >> n) || !number(n, v)) return fail("\"" + w + "\" needs a number of microseconds");
        if (w == "timeout") rd.end(v);
        else rd.add(w == "pulse", v);
      } else if (w == "carrier" || w == "scancode") {
        break;  // what the tools add about a message: not timing
      } else if ((w[0] == '+' || w[0] == '-') && number(w.substr(1), v)) {
        rd.add(w[0] == '+', v);
      } else {
        return fail("\"" + w + "\" is no run");
      }
    }
    std::istringstream c(comment);
    std::string kw, n;
    double v;
    if (c >> kw && kw == "timeout" && c >> n && number(n, v)) rd.end(v);
  }
  if (!rd.cur.empty()) rd.end(final_gap_us);
  return true;
}

}  // namespace irsim
