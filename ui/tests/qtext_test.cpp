// The query renderer against answers delivered on a real channel: JavaScript shapes, the
// generated script run in Node.js, follow mode, time-outs, retries, bounds and the HTML page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ipc.h"
#include "qtext.h"
#include "qtext_support.hpp"
#include "vela_test.hpp"

using namespace qtext_test;

namespace {

// Every JavaScript rendering starts with this text, which defines jsEmptyObj and makes
// velabox.wardend an object for later lines to extend. Because it names "wardend", tests with
// another target search the output instead of comparing it whole.
const std::string kPrologue =
    "function jsEmptyObj()\n{\n    return this;\n}\nif (typeof velabox == \"undefined\")\n"
    "    velabox= new jsEmptyObj();\nvelabox.wardend= new jsEmptyObj();\n";
// This is the head of each HTML-mode page, and every such page ends with "</BODY></HTML>\n".
const std::string kHtmlHead =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n<html>\n<head>\n"
    "<title>wardend</title>\n"
    "<META HTTP-EQUIV=\"Expires\" CONTENT=\"Fri, Jun 12 1981 08:20:00 GMT\">\n"
    "<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n"
    "<META HTTP-EQUIV=\"Cache-Control\" CONTENT=\"no-cache\">\n<body>";
// This block is opened after each node's link to indent its children, and "</div>" closes it.
const std::string kDiv = "<div style=\"position:absolute; left:10px\">\n";

class Qtext : public ::testing::Test {
 protected:
  // The test owns "page", the channel parse_query reads answers from. g_out is a global shared by
  // every test, so it is cleared here.
  void SetUp() override {
    page_fd_ = ipc_init("page");
    ASSERT_GT(page_fd_, 0);
    g_out.clear();
  }
  void TearDown() override { ipc_close("page"); }

  query_context context(int mode, int follow = 0, const char *target = "wardend") {
    // Zero-initialising first leaves every field not set below at 0, and snprintf cuts the names
    // to their field sizes.
    query_context c{};
    std::snprintf(c.own_channel, sizeof c.own_channel, "page");
    std::snprintf(c.target, sizeof c.target, "%s", target);
    c.descriptor = page_fd_;
    c.mode = mode;
    c.output = collect;
    c.follow = follow;
    return c;
  }

  // Delivers the daemon's first answer to the page's channel and renders it.
  std::string render(const std::string &get, int mode, int follow = 0) {
    // The answer is already waiting on "page" when parse_query runs, so it is read as if the
    // daemon had replied.
    EXPECT_GT(ipc_send_msg("page", answer(get).c_str()), 0);
    query_context c = context(mode, follow);
    g_out.clear();
    parse_query(&c);
    return g_out;
  }

  vela::test::BoxEnv box_;
  int page_fd_ = -1;
};

// This builds the getter line expected after a leaf. For example, getter("velabox.wardend",
// "Fast", "fast", "fast") gives velabox.wardend["getFast"] = function() { return
// __genGetFunction('wardend', 'getFast', velabox.wardend, 'fast', 'fast');};
std::string getter(const std::string &parent, const std::string &name, const std::string &key,
                   const std::string &query) {
  return parent + "[\"get" + name + "\"] = function() { return __genGetFunction('wardend', 'get" +
         name + "', " + parent + ", '" + key + "', '" + query + "');};\n";
}

TEST_F(Qtext, JavaScriptShapesOfTheAnswer) {
  // Owning "wardend" lets drain read the queries the renderer sends for list items, which
  // JavaScript mode sends even without follow.
  int daemon_fd = ipc_init("wardend");
  ASSERT_GT(daemon_fd, 0);
  const std::string remoted = "velabox.wardend[\"daemons\"][\"remoted\"]";
  const std::string pid = remoted + "[\"pid\"]";
  // A leaf under the pid path is followed by its getter, whose query leaves out the top
  // "parameters" level.
  auto pid_leaf = [&](const std::string &written) {
    return pid + "=" + written + ";\n" + getter(remoted, "Pid", "pid", "daemons=remoted=pid");
  };
  auto at_pid = [](const std::string &v) { return nest({"parameters", "daemons", "remoted", "pid"}, v); };
  const std::string link = "wardend.cgi?cmd=query&get=parameters=daemons";
  // A comma list becomes objects, and text after its last comma is dropped. A value is written
  // bare only as a decimal number or a boolean. It is quoted when zero-led, nan, hex or other
  // text. A list containing a blank or a percent sign, or a name containing a slash, becomes a
  // quoted leaf.
  struct Case {
    const char *what;
    std::string get;
    std::string body;
    std::vector<std::string> queries;
  } cases[] = {
      {"top-level parameters folded into the daemon's object", nest({"parameters"}, "daemons,"),
       "if (typeof velabox.wardend[\"daemons\"] != \"object\") velabox.wardend[\"daemons\"]= new jsEmptyObj();\n",
       {link + "&from=page"}},
      {"text after the last comma is no item", nest({"parameters", "daemons"}, "a,b"),
       "if (typeof velabox.wardend[\"daemons\"][\"a\"] != \"object\") velabox.wardend[\"daemons\"][\"a\"]= new jsEmptyObj();\n",
       {link + "=a&from=page"}},
      {"number written bare", at_pid("1234"), pid_leaf("1234"), {}},
      {"signed exponent number bare", at_pid("-2.5e3"), pid_leaf("-2.5e3"), {}},
      {"boolean bare", at_pid("true"), pid_leaf("true"), {}},
      {"text quoted", at_pid("abc"), pid_leaf("\"abc\""), {}},
      {"zero-led number quoted (a script reads it as octal)", at_pid("007"), pid_leaf("\"007\""), {}},
      {"nan quoted", at_pid("nan"), pid_leaf("\"nan\""), {}},
      {"hex quoted", at_pid("0x1A"), pid_leaf("\"0x1A\""), {}},
      {"commas with a blank make a leaf", at_pid("x, y,"), pid_leaf("\"x, y,\""), {}},
      {"commas with a percent make a leaf", at_pid("50%,3,"), pid_leaf("\"50%,3,\""), {}},
      {"a name with a slash makes the text a leaf", nest({"parameters", "daemons"}, "a/b=c"),
       "velabox.wardend[\"daemons\"]=\"a/b=c\";\n" + getter("velabox.wardend", "Daemons", "daemons", "daemons"),
       {}},
      {"leaf at the root", "OK", "velabox.wardend=\"OK\";\n", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(c.get, QTEXT_MODE_JS), kPrologue + c.body);
    // When queries are expected, the first poll waits up to a second for them. Otherwise 20 ms is
    // enough to show that none was sent.
    auto sent = drain("wardend", daemon_fd, std::chrono::milliseconds(c.queries.empty() ? 20 : 1000));
    EXPECT_EQ(sent, c.queries);
  }
  ipc_close("wardend");
}

TEST_F(Qtext, FollowedTreeRunsInNodeWithHostileValuesInert) {
  // hostile holds a script end tag, quotes and a backslash, and text holds a newline and non-ASCII
  // bytes. Both must come out of Node.js unchanged.
  const std::string hostile = "</script><script>alert(1)</script>');alert(2);//\"\\";
  const std::string text = "line1\nline2\xE2\x80\xA8" "end";
  // remoted's list has no comma after "failed", so only pid, note and text are asked for. The name
  // ptr"sim tests quoting in paths and queries.
  TableDaemon daemon("wardend", {
      {"parameters", nest({"parameters"}, "daemons,")},
      {"parameters=daemons", nest({"parameters", "daemons"}, "remoted,ptr\"sim,")},
      {"parameters=daemons=remoted", nest({"parameters", "daemons", "remoted"}, "pid,note,text,failed")},
      {"parameters=daemons=remoted=pid", nest({"parameters", "daemons", "remoted", "pid"}, "1234")},
      {"parameters=daemons=remoted=note", nest({"parameters", "daemons", "remoted", "note"}, hostile)},
      {"parameters=daemons=remoted=text", nest({"parameters", "daemons", "remoted", "text"}, text)},
      {"parameters=daemons=ptr\"sim", nest({"parameters", "daemons", "ptr\"sim"}, "level,")},
      {"parameters=daemons=ptr\"sim=level", nest({"parameters", "daemons", "ptr\"sim", "level"}, "true")},
  });
  // The test sends the first query itself with from=page, so the answer lands where parse_query
  // reads.
  ASSERT_GT(ipc_send_msg("wardend", "cmd=query&from=page&get=parameters"), 0);
  query_context c = context(QTEXT_MODE_JS, 1);
  parse_query(&c);
  EXPECT_EQ(g_out.find("</script"), std::string::npos) << g_out;

  auto report = eval_js(g_out);
  // pid and level come back typed, as the number 1234 and the boolean true, while strings come
  // back unchanged.
  std::vector<std::string> expected = {
      "tree {\"wardend\":{\"daemons\":{\"remoted\":{\"pid\":1234,"
      "\"note\":\"</script><script>alert(1)</script>');alert(2);//\\\"\\\\\","
      "\"text\":\"line1\\nline2\xE2\x80\xA8" "end\"},\"ptr\\\"sim\":{\"level\":true}}}}",
      "getter wardend.daemons.remoted.getPid|wardend|getPid|true|pid|daemons=remoted=pid",
      "getter wardend.daemons.remoted.getNote|wardend|getNote|true|note|daemons=remoted=note",
      "getter wardend.daemons.remoted.getText|wardend|getText|true|text|daemons=remoted=text",
      "getter wardend.daemons.ptr\"sim.getLevel|wardend|getLevel|true|level|daemons=ptr\"sim=level",
  };
  EXPECT_EQ(report, expected) << g_out;

  // Every follow-up query names the page's channel exactly, so each answer came back to it.
  auto got = daemon.received();
  // This is one query from the test plus seven follow-ups: daemons, remoted, ptr"sim, pid, note,
  // text and level.
  ASSERT_EQ(got.size(), 8u);
  // Index 0 is the test's own query, so the loop skips it.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].starts_with("wardend.cgi?cmd=query&get=parameters")) << got[i];
    EXPECT_TRUE(got[i].ends_with("&from=page")) << got[i];
  }
}

TEST_F(Qtext, SilentLevelRendersNothingAndTheRestGoesOn) {
  TableDaemon daemon("wardend", {
      {"parameters=fast", nest({"parameters", "fast"}, "1")},  // "parameters=slow" gets no answer
  });
  auto start = std::chrono::steady_clock::now();
  // slow and fast both get empty objects at once. Only fast is answered, so the call waits out
  // slow's time-out and still writes fast's value and getter.
  std::string out = render(nest({"parameters"}, "slow,fast,"), QTEXT_MODE_JS, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(QTEXT_ANSWER_TIMEOUT_S));
  EXPECT_EQ(out, kPrologue +
                     "if (typeof velabox.wardend[\"slow\"] != \"object\") velabox.wardend[\"slow\"]= new jsEmptyObj();\n"
                     "if (typeof velabox.wardend[\"fast\"] != \"object\") velabox.wardend[\"fast\"]= new jsEmptyObj();\n"
                     "velabox.wardend[\"fast\"]=1;\n" +
                     getter("velabox.wardend", "Fast", "fast", "fast"));
}

TEST_F(Qtext, RefusedQueryIsRetriedThenGivenUp) {
  // Nobody owns the channel "nobody": every send is refused.
  ASSERT_GT(ipc_send_msg("page", answer(nest({"parameters"}, "a,")).c_str()), 0);
  // Each query for item a is refused, retried five times, then given up.
  query_context c = context(QTEXT_MODE_JS, 1, "nobody");
  // Capture starts before parse_query, and err.text() restores standard error before it reads the
  // file.
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  parse_query(&c);
  auto took = std::chrono::steady_clock::now() - start;
  std::string retry = "Failed sending to nobody, retrying\n";
  EXPECT_EQ(err.text(), retry + retry + retry + retry + retry + "Failed sending to nobody, gave up\n");
  // The item's object is still written, under the target's name.
  EXPECT_NE(g_out.find("if (typeof velabox.nobody[\"a\"] != \"object\")"), std::string::npos) << g_out;
  // An undelivered query has no answer to wait for.
  EXPECT_LT(took, std::chrono::seconds(QTEXT_ANSWER_TIMEOUT_S));
}

TEST_F(Qtext, BoundsOnValuesPathsAndLinks) {
  // A value that outgrows the output buffer once escaped reaches the page whole.
  std::string quotes(2900, '"');
  // Each quote becomes two characters once escaped, so 2900 quotes need more than 5800 bytes.
  std::string out = render(nest({"parameters", "note"}, quotes), QTEXT_MODE_JS);
  EXPECT_GT(out.size(), sizeof out_buf);
  auto report = eval_js(out);
  ASSERT_FALSE(report.empty());
  std::string json_quotes;
  for (size_t i = 0; i < quotes.size(); ++i) json_quotes += "\\\"";
  // On failure only the size is printed, not the very long line.
  EXPECT_TRUE(report[0] == "tree {\"wardend\":{\"note\":\"" + json_quotes + "\"}}") << report[0].size();

  // A query path longer than a getter may carry: the value, but no getter asking for another one.
  std::string a(80, 'a'), b(80, 'b'), d(80, 'd');
  // The top level is folded, so the path is velabox.wardend followed by three 80-character names.
  out = render(nest({"parameters", a, b, d}, "7"), QTEXT_MODE_JS);
  EXPECT_EQ(out, kPrologue + "velabox.wardend[\"" + a + "\"][\"" + b + "\"][\"" + d + "\"]=7;\n");

  // A level that does not fit the caller's path or link buffer is skipped, not cut.
  query_context c = context(QTEXT_MODE_JS);
  // The href holds 25 characters, and "=alpha" makes 31, which still fits 32 bytes with the
  // terminator, while "=beta" would need 36. The path holds 15 characters, and appending ["alpha"]
  // needs 24 plus the terminator, one more than 24 bytes.
  char href[32] = "wardend.cgi?cmd=query&get";
  char path[24] = "velabox.wardend";
  // render left output in g_out, so it is cleared to check only this call.
  g_out.clear();
  {
    StderrCapture err;
    EXPECT_EQ(parse_string(&c, "alpha=beta=1", href, sizeof href, path, sizeof path), -1);
    EXPECT_NE(err.text().find("path too long"), std::string::npos);
  }
  // JavaScript mode fails at the first level, writes nothing and leaves both buffers unchanged.
  EXPECT_EQ(g_out, "");
  EXPECT_STREQ(href, "wardend.cgi?cmd=query&get");
  EXPECT_STREQ(path, "velabox.wardend");

  c.mode = 0;
  {
    StderrCapture err;
    EXPECT_EQ(parse_string(&c, "alpha=beta=1", href, sizeof href, path, sizeof path), -1);
    EXPECT_NE(err.text().find("query link too long"), std::string::npos);
  }
  // HTML mode writes alpha's link and opens its block, skips beta, and still closes the block.
  EXPECT_EQ(g_out, "<a href=\"wardend.cgi?cmd=query&amp;get=alpha\">alpha</a><br>\n" + kDiv + "</div>");
  EXPECT_STREQ(href, "wardend.cgi?cmd=query&get");
}

TEST_F(Qtext, AnswerTooLargeClosesTheChannel) {
  // The message is 100 bytes over QTEXT_MSG_SIZE, so the renderer cannot take it as an answer.
  std::string big = "cmd=reply&get=" + std::string(QTEXT_MSG_SIZE + 100, 'x');
  ASSERT_GT(ipc_send_msg("page", big.c_str()), 0);
  query_context c = context(QTEXT_MODE_JS);
  StderrCapture err;
  parse_query(&c);
  EXPECT_EQ(err.text(), "No answer\n");
  EXPECT_EQ(g_out, kPrologue);
  // The channel's file is gone, so the renderer itself closed "page".
  EXPECT_FALSE(vela::test::exists(box_.ipc_dir() + "/page"));
}

TEST_F(Qtext, InvalidDescriptorEndsTheProcess) {
  query_context c = context(QTEXT_MODE_JS);
  c.descriptor = 0;
  char href[QTEXT_PATH_SIZE] = "", path[QTEXT_PATH_SIZE] = "";
  // EXPECT_EXIT runs the call in a child process, so the exit with 255 ends only the child.
  EXPECT_EXIT(handle_answer(&c, href, sizeof href, path, sizeof path), ::testing::ExitedWithCode(255),
              "Failed to open ipc");
}

TEST_F(Qtext, HtmlPageEscapesWhatItInserts) {
  int daemon_fd = ipc_init("wardend");
  ASSERT_GT(daemon_fd, 0);
  // In HTML the "parameters" level stays as a link of its own, while the JavaScript shapes fold
  // it.
  const std::string top = "<a href=\"wardend.cgi?cmd=query&amp;get=parameters\">parameters</a><br>\n" + kDiv;
  // Names go into hrefs percent-encoded (x"><i> becomes x%22%3E%3Ci%3E) and into link text as
  // entities. A leaf is shown raw in <xmp>, unless it contains </XMP, in which case it is
  // entity-escaped inside <pre>.
  struct Case {
    const char *what;
    std::string get;
    std::string body;
  } cases[] = {
      {"nodes and a list of links", nest({"parameters", "daemons"}, "a,x\"><i>,"),
       top + "<a href=\"wardend.cgi?cmd=query&amp;get=parameters=daemons\">daemons</a><br>\n" + kDiv +
           "<a href=\"wardend.cgi?cmd=query&amp;get=parameters=daemons=a\">a</a>, "
           "<a href=\"wardend.cgi?cmd=query&amp;get=parameters=daemons=x%22%3E%3Ci%3E\">x&quot;&gt;&lt;i&gt;</a>, "
           "<br>\n</div></div>"},
      {"a leaf shown as it stands", nest({"<i>"}, "v <1> & 2"),
       "<a href=\"wardend.cgi?cmd=query&amp;get=%3Ci%3E\">&lt;i&gt;</a><br>\n" + kDiv +
           "<xmp>v <1> & 2</xmp><br>\n</div>"},
      {"a leaf that would end its element", "</XMP><script>alert(1)</script>",
       "<pre>&lt;/XMP&gt;&lt;script&gt;alert(1)&lt;/script&gt;</pre><br>\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(c.get, 0), kHtmlHead + c.body + "</BODY></HTML>\n");
  }
  // Lists of the HTML page are links only: no query is sent for them.
  EXPECT_TRUE(drain("wardend", daemon_fd, std::chrono::milliseconds(50)).empty());
  ipc_close("wardend");
}

}  // namespace
