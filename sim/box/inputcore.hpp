// What the browser's stand-in (inputview) makes of the input it reads: the characters of the IR
// keyboard's keys, the pointer packets of "/dev/gpmdata" and where they put the pointer, and the
// pointer mode in which the remote's direction keys steer the pointer through ptrsim, as the
// browser asks it to. Kept apart from inputview's loop so that it is tested on its own.
#pragma once

#include <array>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace inputview {

using record = std::array<unsigned char, 4>;

// A key of the IR keyboard: its name and the characters it types without and with shift (both
// empty for a key that types none; "\n" for enter, "\t" for tab).
struct keyboard_key {
  std::string name;
  std::string plain, shifted;
};
using keyboard_table = std::map<unsigned, keyboard_key>;

// Reads the keyboard's table: "CODE NAME" or "CODE NAME PLAIN SHIFTED" lines, CODE in 1..0x7f
// (C notation), a character written as itself or as "space", "enter" or "tab"; lines beginning
// with "#" and empty lines are skipped. False with the line's number and what is wrong.
bool read_keyboard(std::istream &in, keyboard_table &out, std::string &err);

// A character as the log writes it: itself, or "space", "enter", "tab".
std::string char_word(const std::string &ch);

// The IR keyboard as the browser follows it: which shift keys are down, so that a press of a key
// stands for its plain or its shifted character.
class keyboard {
 public:
  explicit keyboard(keyboard_table table) : table_(std::move(table)) {}
  struct event {
    std::string name;  // the table's name, or "key-0x.." for a code it lacks
    bool release = false;
    std::string ch;  // the character a press types ("" for a release or a key that types none)
  };
  event on_record(const record &r);
  // The input went away (its writer restarted): no shift stays down.
  void release_all() { shifts_.clear(); }

 private:
  keyboard_table table_;
  std::set<unsigned> shifts_;
};

// A pointer packet of "/dev/gpmdata". The IR decoders (RC-MM and 4PPM) write buttons, x step,
// y step, 0 with signed steps and buttons in bits 0-2; ptrsim writes PS/2-style packets (bit 3
// always set, sign bits 0x10 and 0x20, buttons in bits 0-1). The two decoders' packets share one
// layout with no mark of their protocol, so they are told apart from ptrsim's only ("ir").
struct packet {
  const char *source;  // "ir" or "ptrsim"
  int buttons, x, y;   // y counts upward, as both writers count it
};
packet gpm_packet(const record &r);

// Where the packets put the pointer, in the screen's drawing coordinates (y downward), kept on
// the screen.
struct pointer_position {
  int x = 300, y = 220;
  static constexpr int kMaxX = 600, kMaxY = 400;
  void move(const packet &p);
};

// The browser's pointer mode: a key of the remote turns it on and off; while it is on, the
// direction keys ask ptrsim to move the pointer (faster while a key is held: each repeat of its
// press adds one to the speed, up to 9) and stop when they are let go, and OK asks for a click.
// Turning the mode on makes sure ptrsim's mouse mode is on; leaving it stops any movement.
class pointer_mode {
 public:
  explicit pointer_mode(std::string toggle = "KEY_BLUE") : toggle_(std::move(toggle)) {}
  bool on() const { return on_; }
  const std::string &toggle() const { return toggle_; }
  // The messages for channel "ptrsim" that a press or release of the remote's key `name` asks
  // for (`repeat`: a press of a key already down, as a held key repeats it).
  std::vector<std::string> on_key(const std::string &name, bool release, bool repeat);

 private:
  std::string toggle_;
  bool on_ = false;
  std::string moving_;  // the direction key that is down, if any
  int speed_ = 0;
};

}  // namespace inputview
