// What the browser's stand-in makes of its input: the IR keyboard's table and characters, the
// pointer packets of both writers of "/dev/gpmdata", and the pointer mode's requests to ptrsim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "inputcore.hpp"

namespace {

using inputview::record;

// Loads the box's real keyboard table from VELA_SOURCE_DIR, or the current directory; on failure
// the error is reported and the returned table is empty, since read_keyboard fills it only on
// success.
inputview::keyboard_table box_keyboard() {
  const char *src = std::getenv("VELA_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/remote/remoted/conf/keyboard.keys");
  inputview::keyboard_table t;
  std::string err;
  EXPECT_TRUE(in && inputview::read_keyboard(in, t, err)) << err;
  return t;
}

// Counts every character the table types, plain and shifted, in a multiset so duplicates show;
// each printable ASCII character and newline must appear exactly once, and no typing key may use a
// code in `taken`.
TEST(Keyboard, TheBoxsTableTypesEveryPrintableCharacterOnceOnCodesNoDecoderTakesForItself) {
  std::multiset<std::string> chars;
  std::set<unsigned> taken = {0x07, 0x37, 0x5f, 0x71, 0x21, 0x1e, 0x6d,  // modifiers the decoders send
                              0x57, 0x58};                               // RC-MM's pointer buttons
  for (const auto &[code, key] : box_keyboard()) {
    if (key.plain.empty()) continue;
    EXPECT_FALSE(taken.count(code)) << key.name << " types on 0x" << std::hex << code;
    chars.insert(key.plain);
    // A key whose shifted character equals its plain one, such as space, is counted once.
    if (key.shifted != key.plain) chars.insert(key.shifted);
  }
  for (int c = ' '; c < 0x7f; ++c) EXPECT_EQ(chars.count(std::string(1, char(c))), 1u) << "'" << char(c) << "'";
  EXPECT_EQ(chars.count("\n"), 1u);
}

TEST(Keyboard, TableLinesThatCannotBeReadAreRefusedWithTheirNumber) {
  struct {
    const char *text, *err;
  } cases[] = {
      {"# c\n0x10 KEY_Q q Q\n0x10 KEY_W w W\n", "line 3: key code 0x10 given twice"},
      {"0x80 KEY_X x X\n", "line 1: key code 0x80 is not 1 to 0x7f"},
      {"0 KEY_X x X\n", "line 1: key code 0 is not 1 to 0x7f"},
      {"\n0x10 KEY_Q q\n", "line 2: expected CODE NAME [PLAIN SHIFTED], got 3 fields"},
      {"0x10 KEY_Q qq Q\n", "line 1: a character is one printable character, space, enter or tab"},
  };
  for (const auto &c : cases) {
    std::istringstream in(c.text);
    inputview::keyboard_table t;
    std::string err;
    EXPECT_FALSE(inputview::read_keyboard(in, t, err)) << c.text;
    EXPECT_EQ(err, c.err);
  }
}

TEST(Keyboard, EitherShiftHeldTypesTheShiftedCharacterUntilBothAreLetGo) {
  inputview::keyboard k(box_keyboard());
  // Feeds records in order and joins the typed characters; a release must type nothing.
  auto typed = [&](std::initializer_list<record> recs) {
    std::string out;
    for (const record &r : recs) {
      auto e = k.on_record(r);
      if (r[3] & 0x80) {
        EXPECT_EQ(e.ch, "");
      }
      out += e.ch;
    }
    return out;
  };
  const record h{0x23, 0, 0, 0}, h_up{0x23, 0, 0, 0x80}, one{0x02, 0, 0, 0};
  const record lshift{0x07, 0, 0, 0}, lshift_up{0x07, 0, 0, 0x80}, rshift{0x37, 0, 0, 0}, rshift_up{0x37, 0, 0, 0x80};
  // h types 'h'; with left shift down, h gives 'H' and 0x02 gives '!'; after its release h is
  // lowercase again.
  EXPECT_EQ(typed({h, h_up, lshift, h, h_up, one, lshift_up, h}), "hH!h");
  // With both shifts down and one released, 0x02 still gives '!'; after the second release it
  // types '1'.
  EXPECT_EQ(typed({lshift, rshift, lshift_up, one, rshift_up, one}), "!1");
  // Left shift stays down here, and 0x39 and 0x1c still type space and enter.
  EXPECT_EQ(typed({lshift, {0x39, 0, 0, 0}, {0x1c, 0, 0, 0}}), " \n");
  // The previous line left shift held; release_all clears it, so h types lowercase.
  k.release_all();
  EXPECT_EQ(typed({h}), "h");
  // A code missing from the table is named by its hex value.
  EXPECT_EQ(k.on_record({0x7e, 0, 0, 0}).name, "key-0x7e");
  EXPECT_EQ(k.on_record(lshift).name, "KEY_LEFTSHIFT");
}

TEST(Pointer, PacketsOfTheDecodersAndOfPtrsimMoveThePointerTheSameWay) {
  struct {
    record r;
    const char *source;
    int buttons, x, y;
  } cases[] = {
      {{0x01, 0x05, 0xfb, 0}, "ir", 1, 5, -5},         // signed steps
      {{0x04, 0x80, 0x7f, 0}, "ir", 4, -128, 127},     // a third button (4PPM has three)
      {{0x18, 0xfe, 0x00, 0}, "ptrsim", 0, -2, 0},     // "left": sign bit 0x10
      {{0x28, 0x00, 0xfe, 0}, "ptrsim", 0, 0, -2},     // "down": sign bit 0x20
      {{0x09, 0x00, 0x00, 0}, "ptrsim", 1, 0, 0},      // a click
  };
  // IR steps are signed bytes (0x80 is -128, 0x7f is 127); ptrsim's take their sign from bits 4
  // and 5 of byte 0.
  for (const auto &c : cases) {
    auto p = inputview::gpm_packet(c.r);
    EXPECT_STREQ(p.source, c.source);
    EXPECT_EQ(p.buttons, c.buttons);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
  // Upward steps move the pointer up the screen; it stays on the screen.
  inputview::pointer_position at;
  // From the start at 300,220, x adds 10 and y subtracts 20 because packets count y upward.
  at.move({"ir", 0, 10, 20});
  EXPECT_EQ(at.x, 310);
  EXPECT_EQ(at.y, 200);
  // Three large moves left and down overshoot both edges: x clamps at 0 and y at kMaxY.
  at.move({"ir", 0, -127, -127});
  at.move({"ir", 0, -127, -127});
  at.move({"ir", 0, -127, -127});
  EXPECT_EQ(at.x, 0);
  EXPECT_EQ(at.y, inputview::pointer_position::kMaxY);
}

TEST(Pointer, TheModeKeySteersPtrsimWithTheDirectionKeysAndStopsWhenLeft) {
  inputview::pointer_mode m("KEY_BLUE");
  using v = std::vector<std::string>;
  // While the mode is off, direction keys yield no messages.
  EXPECT_EQ(m.on_key("KEY_RIGHT", false, false), v{});  // off: the keys are the page's
  EXPECT_EQ(m.on_key("KEY_BLUE", false, false), v{"cmd=mouse&mode=on"});
  // A repeat or release of the mode key changes nothing.
  EXPECT_EQ(m.on_key("KEY_BLUE", false, true), v{});  // a held mode key toggles once
  EXPECT_EQ(m.on_key("KEY_BLUE", true, false), v{});
  EXPECT_TRUE(m.on());
  EXPECT_EQ(m.on_key("KEY_RIGHT", false, false), v{"cmd=move&direction=right&speed=1"});
  EXPECT_EQ(m.on_key("KEY_RIGHT", false, true), v{"cmd=move&direction=right&speed=2"});
  // Ten more repeats would reach 12, but speed stops at 9.
  for (int i = 0; i < 10; ++i) m.on_key("KEY_RIGHT", false, true);
  EXPECT_EQ(m.on_key("KEY_RIGHT", false, true), v{"cmd=move&direction=right&speed=9"});
  EXPECT_EQ(m.on_key("KEY_RIGHT", true, false), v{"cmd=move&direction=stop"});
  EXPECT_EQ(m.on_key("KEY_UP", false, false), v{"cmd=move&direction=up&speed=1"});
  EXPECT_EQ(m.on_key("KEY_OK", false, false), v{"cmd=move&direction=click"});
  EXPECT_EQ(m.on_key("KEY_OK", false, true), v{});
  EXPECT_EQ(m.on_key("KEY_1", false, false), v{});
  // Leaving the mode sends stop even though KEY_UP was never released.
  EXPECT_EQ(m.on_key("KEY_BLUE", false, false), v{"cmd=move&direction=stop"});
  EXPECT_FALSE(m.on());
  // Once off, a late release of the direction sends nothing.
  EXPECT_EQ(m.on_key("KEY_UP", true, false), v{});
  EXPECT_EQ(m.on_key("KEY_OK", false, false), v{});
}

}  // namespace
