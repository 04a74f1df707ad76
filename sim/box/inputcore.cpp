/*
 * Turns four-byte input records and text tables into what inputview prints and sends.
 * read_keyboard builds the code-to-key table that keyboard then looks up for each record, keeping
 * the set of held shift codes to pick the plain or shifted character. gpm_packet tells the two
 * pointer layouts apart by bit 3, and pointer_position clamps the running position to the screen
 * while flipping y. pointer_mode is a small state machine over key names that returns ptrsim
 * command strings.
 */
#include "inputcore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace inputview {

namespace {

// "space", "enter", "tab" or one printable character; false for anything else.
bool read_char(const std::string &word, std::string &ch) {
  if (word == "space") ch = " ";
  else if (word == "enter") ch = "\n";
  else if (word == "tab") ch = "\t";
  else if (word.size() == 1 && word[0] > ' ' && word[0] < 0x7f) ch = word;
  else return false;
  return true;
}

}  // namespace

bool read_keyboard(std::istream &in, keyboard_table &out, std::string &err) {
  keyboard_table table;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream s(line);
    std::vector<std::string> words;
    for (std::string w; s >> w;) words.push_back(w);
    // Blank lines and lines whose first word starts with '#' are skipped but still counted, so
    // error line numbers match the file.
    if (words.empty() || words[0][0] == '#') continue;
    auto bad = [&](const std::string &what) {
      err = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (words.size() != 2 && words.size() != 4)
      return bad("expected CODE NAME [PLAIN SHIFTED], got " + std::to_string(words.size()) + " fields");
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex or leading-0 octal; *end rejects trailing junk and errno
    // rejects overflow.
    unsigned long code = std::strtoul(words[0].c_str(), &end, 0);
    if (*end || errno || code < 1 || code > 0x7f) return bad("key code " + words[0] + " is not 1 to 0x7f");
    // A repeated code is refused rather than overwritten.
    if (table.count(unsigned(code))) return bad("key code " + words[0] + " given twice");
    keyboard_key k{words[1], "", ""};
    // With two words the key types nothing and both characters stay empty; with four, both must
    // parse or the line fails.
    if (words.size() == 4 && !(read_char(words[2], k.plain) && read_char(words[3], k.shifted)))
      return bad("a character is one printable character, space, enter or tab");
    table[unsigned(code)] = k;
  }
  // out is assigned only on success, so a failed read leaves the caller's table untouched.
  out = std::move(table);
  return true;
}

std::string char_word(const std::string &ch) {
  if (ch == " ") return "space";
  if (ch == "\n") return "enter";
  if (ch == "\t") return "tab";
  return ch;
}

keyboard::event keyboard::on_record(const record &r) {
  event e;
  // Bit 7 of the fourth byte marks a release, as in {0x23, 0, 0, 0x80}.
  e.release = r[3] & 0x80;
  auto k = table_.find(r[0]);
  if (k == table_.end()) {
    char code[16];
    // An unknown code gets a name such as "key-0x7e", types nothing and leaves the shift state
    // alone.
    std::snprintf(code, sizeof code, "key-0x%02x", r[0]);
    e.name = code;
    return e;
  }
  e.name = k->second.name;
  // Shift state is a set of codes, so with both shifts down, releasing one still gives shifted
  // characters until the other goes too.
  if (e.name == "KEY_LEFTSHIFT" || e.name == "KEY_RIGHTSHIFT") {
    if (e.release) shifts_.erase(r[0]);
    else shifts_.insert(r[0]);
  } else if (!e.release) {
    // Releases never type, and a shift key's own press types nothing.
    e.ch = shifts_.empty() ? k->second.plain : k->second.shifted;
  }
  return e;
}

packet gpm_packet(const record &r) {
  if (r[0] & 0x08)  // ptrsim: sign bits 4 (x) and 5 (y), the steps' low bytes after
    return {"ptrsim", r[0] & 3, (r[0] & 0x10) ? int(r[1]) - 256 : int(r[1]),
            (r[0] & 0x20) ? int(r[2]) - 256 : int(r[2])};
  // Without bit 3 the record is an IR decoder's: bytes 1 and 2 are two's-complement steps, so 0xfb
  // reads as -5, and buttons take bits 0-2.
  return {"ir", r[0] & 7, static_cast<signed char>(r[1]), static_cast<signed char>(r[2])};
}

void pointer_position::move(const packet &p) {
  // From x=310, three moves of -127 end clamped at 0.
  x = std::clamp(x + p.x, 0, kMaxX);
  // Packets count y upward and the screen downward, so y is subtracted: from 220, a step of 20
  // gives 200.
  y = std::clamp(y - p.y, 0, kMaxY);
}

std::vector<std::string> pointer_mode::on_key(const std::string &name, bool release, bool repeat) {
  static const std::map<std::string, const char *> kDirections = {
      {"KEY_UP", "up"}, {"KEY_DOWN", "down"}, {"KEY_LEFT", "left"}, {"KEY_RIGHT", "right"}};
  // Only fresh presses toggle; either way the held direction is forgotten, and turning off sends
  // stop even when nothing moved.
  if (name == toggle_) {
    if (release || repeat) return {};
    on_ = !on_;
    moving_.clear();
    return {on_ ? "cmd=mouse&mode=on" : "cmd=move&direction=stop"};
  }
  if (!on_) return {};
  auto d = kDirections.find(name);
  if (d != kDirections.end()) {
    if (release) {
      // Releasing a direction that another key has since replaced sends nothing.
      if (moving_ != name) return {};
      moving_.clear();
      return {"cmd=move&direction=stop"};
    }
    // Speed climbs only while the same key repeats, 1, 2, … up to 9; a new key or a fresh press
    // restarts at 1.
    speed_ = repeat && moving_ == name ? std::min(speed_ + 1, 9) : 1;
    moving_ = name;
    return {std::string("cmd=move&direction=") + d->second + "&speed=" + std::to_string(speed_)};
  }
  // Clicks only on a fresh OK press; any other key while the mode is on yields nothing.
  if (name == "KEY_OK" && !release && !repeat) return {"cmd=move&direction=click"};
  return {};
}

}  // namespace inputview
