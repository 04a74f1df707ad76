// dialogcgi run as the web server runs it: CGI variables in a clean environment, the POST body
// on standard input, the page on standard output.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vela_test.hpp"

namespace {

// Every response begins with this CGI header and page head, whatever the request, and a request
// that yields no dialog produces only kHead followed by kEnd.
const std::string kHead =
    "Content-Type: text/html\n\n"
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n<html>\n<head>\n<title></title>"
    "<META HTTP-EQUIV=\"Expires\" CONTENT=\"Fri, Jun 12 1981 08:20:00 GMT\">\n"
    "<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n"
    "<META HTTP-EQUIV=\"Cache-Control\" CONTENT=\"no-cache\">\n";
// The page is always closed with kEnd, even when a missing key stops the dialog while the form is
// still open.
const std::string kEnd = "</body></html>";
// Written only for cmd=dialog, so the frame-only cases leave it out.
const std::string kDialogHead = "<META GEOMETRY=300x150+200+250>\n</head>\n<body bgcolor=\"gray\">\n";

// The dialog's output after the head, one piece per required key, in the order they are checked.
const std::vector<std::pair<std::string, std::string>> kPieces = {
    {"url", "<form action=\"/result.html\">\n"},
    {"from", "<input type=\"hidden\" name=\"to\" value=\"browser\">\n"},
    {"id", "<input type=\"hidden\" name=\"id\" value=\"7\">\n<input type=\"hidden\" name=\"cmd\" value=\"result\">\n"
           "<center><table border=\"0\" bgcolor=\"gray\" width=\"100%\">\n"},
    {"title", "<tr bgcolor=\"blue\"><th>Delete page</th></tr>\n"},
    {"page", "<input type=\"hidden\" name=\"redir\" value=\"http://127.0.0.1/cgi-bin/browser.cgi?cmd=deletepage&amp;page=p1\">\n"},
    {"text", "<tr><td>Really?</td></tr>\n<tr><td align=\"center\">\n"},
};
// Closes the table and form after the buttons, so it appears only when every required key was
// present.
const std::string kTail = "</td></tr>\n</table></center>\n</form>\n";
// Request values as sent, percent-encoded where needed; dialogcgi decodes them, so "Delete%20page"
// shows as "Delete page" and "Really%3F" as "Really?".
const std::map<std::string, std::string> kValues = {
    {"url", "/result.html"}, {"from", "browser"}, {"id", "7"},
    {"title", "Delete%20page"}, {"page", "p1"}, {"text", "Really%3F"}};

// Concatenates the expected pieces up to, but not including, `key`; an empty key matches none, so
// every piece is returned. Example: pieces_before("id") is the url piece followed by the from
// piece.
std::string pieces_before(const std::string &key) {
  std::string out;
  for (const auto &[k, piece] : kPieces) {
    if (k == key) break;
    out += piece;
  }
  return out;
}

// Builds "cmd=dialog" plus every required key except `missing`, in kPieces order, and appends
// `extra` verbatim, so extra must start with "&".
std::string request_without(const std::string &missing, const std::string &extra = "") {
  std::string req = "cmd=dialog";
  for (const auto &[k, piece] : kPieces)
    if (k != missing) req += "&" + k + "=" + kValues.at(k);
  return req + extra;
}

// Expected markup for one submit button; the labels used with it need no escaping.
std::string button(const std::string &label) {
  return "<input type=\"submit\" name=\"action\" value=\"" + label + "\">\n";
}

// Runs dialogcgi with exactly these CGI variables.
vela::test::Result cgi(const std::map<std::string, std::string> &vars, const std::string &body = "") {
  // "env -i" starts dialogcgi with an empty environment, so only the given variables reach it; the
  // command line from with_emulator follows them, and the run is given 20 seconds.
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  for (const auto &[k, v] : vars) argv.push_back(k + "=" + v);
  for (const auto &a : vela::test::with_emulator({vela::test::bin("dialogcgi")})) argv.push_back(a);
  return vela::test::run(argv, body, std::chrono::seconds(20));
}

// A GET request whose exit status must be 0; stderr is printed when it is not.
std::string get(const std::string &query) {
  auto r = cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(DialogCgi, GetRequests) {
  const std::string full = pieces_before("") + button("OK") + button("Cancel") + kTail;
  struct Case {
    const char *what;
    std::string query;
    std::string body;  // between the head lines and the end
  } cases[] = {
      {"a whole dialog (default and escape change nothing)",
       request_without("", "&button0=OK&button1=Cancel&default=OK&escape=Cancel"), kDialogHead + full},
      {"no cmd: the frame only", "url=/result.html&from=browser", ""},
      {"another cmd: the frame only", "cmd=other&url=/result.html", ""},
      {"empty request: the frame only", "", ""},
      {"no button0: no buttons even with button1", request_without("", "&button1=Cancel"),
       kDialogHead + pieces_before("") + kTail},
      {"buttons end at the first missing one", request_without("", "&button0=A&button1=B&button3=D"),
       kDialogHead + pieces_before("") + button("A") + button("B") + kTail},
      {"at most ten buttons",
       request_without("", "&button0=0&button1=1&button2=2&button3=3&button4=4&button5=5&button6=6"
                           "&button7=7&button8=8&button9=9&button10=10"),
       kDialogHead + pieces_before("") + button("0") + button("1") + button("2") + button("3") +
           button("4") + button("5") + button("6") + button("7") + button("8") + button("9") + kTail},
      {"an empty value counts as missing", request_without("title", "&title=&button0=OK"),
       kDialogHead + pieces_before("title") + "No title tag<br>"},
  };
  // Each case's body is compared against the fixed head and end wrapped around it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get(c.query), kHead + c.body + kEnd);
  }
  // Each missing required key writes its message and ends the dialog there, form left open.
  for (const auto &[key, piece] : kPieces) {
    SCOPED_TRACE("missing " + key);
    EXPECT_EQ(get(request_without(key, "&button0=OK")),
              kHead + kDialogHead + pieces_before(key) + "No " + key + " tag<br>" + kEnd);
  }
}

// POST bodies are read only up to their first 10240 bytes, even when more is announced and sent.
TEST(DialogCgi, PostBodyIsCutAtItsLimit) {
  // button1 lies beyond the first 10240 bytes of a 20000-byte body.
  std::string head = request_without("", "&button0=A&pad=");
  // The padding ends 5 bytes before 10240, so the first 10240 bytes end with "&butt" and "on1=B"
  // lies beyond the cut. button1 is therefore lost, while button0 stays.
  std::string body = head + std::string(10240 - head.size() - 5, 'x') + "&button1=B";
  // "&pad2=" is 6 bytes; the padding brings the body to exactly 20000, which the assert checks.
  body += "&pad2=" + std::string(20000 - body.size() - 6, 'y');
  ASSERT_EQ(body.size(), 20000u);
  auto r = cgi({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "20000"}}, body);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHead + kDialogHead + pieces_before("") + button("A") + kTail + kEnd);

  // A body shorter than announced: what arrived is the request.
  std::string shorter = request_without("", "&button0=Short");
  // CONTENT_LENGTH 5000 against a shorter body: the output must equal that of a complete request.
  r = cgi({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5000"}}, shorter);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHead + kDialogHead + pieces_before("") + button("Short") + kTail + kEnd);
}

// Every case must exit with status 0 and print only the frame. A negative length or trailing
// characters make the length invalid, just as a missing or empty one does.
TEST(DialogCgi, AbsentOrBrokenVariablesGiveAnEmptyRequest) {
  const std::string dialog = request_without("", "&button0=OK");
  const std::string len = std::to_string(dialog.size());
  const std::map<std::string, std::string> cases[] = {
      {{"QUERY_STRING", dialog}},                                   // no method
      {{"REQUEST_METHOD", "PUT"}, {"QUERY_STRING", dialog}},        // another method
      {{"REQUEST_METHOD", "GET"}},                                  // no query
      {{"REQUEST_METHOD", "POST"}},                                 // no length
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", ""}},
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "abc"}},
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "-" + len}},
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", len + "x"}},
  };
  for (const auto &vars : cases) {
    auto r = cgi(vars, dialog);
    SCOPED_TRACE(::testing::PrintToString(vars));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHead + kEnd);
  }
}

TEST(DialogCgi, HostileValuesAreInert) {
  // Quotes, markup and "&" (percent-encoded in the request) in every value.
  const std::string evil = "%22%27%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E%26amp;";
  const std::string shown = "&quot;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;amp;";
  // The page value adds an encoded "&", blank and quote before evil, to check that the
  // redirection's query cannot be split or left.
  std::string query = "cmd=dialog&url=/r.cgi?x=" + evil + "&from=" + evil + "&id=" + evil +
                      "&title=" + evil + "&page=a%26b%20c%22" + evil + "&text=" + evil +
                      "&button0=" + evil;
  std::string out = get(query);
  // No unescaped script tag may appear anywhere in the output.
  EXPECT_EQ(out.find("<script"), std::string::npos) << out;
  EXPECT_NE(out.find("<form action=\"/r.cgi?x=" + shown + "\">"), std::string::npos) << out;
  EXPECT_NE(out.find("name=\"to\" value=\"" + shown + "\">"), std::string::npos);
  EXPECT_NE(out.find("name=\"id\" value=\"" + shown + "\">"), std::string::npos);
  EXPECT_NE(out.find("<th>" + shown + "</th>"), std::string::npos);
  EXPECT_NE(out.find("<td>" + shown + "</td>"), std::string::npos);
  EXPECT_NE(out.find("name=\"action\" value=\"" + shown + "\">"), std::string::npos);
  // The page value stays inside the redirection's query: percent-encoded, then attribute-escaped.
  EXPECT_NE(out.find("cmd=deletepage&amp;page=a%26b%20c%22%22%27%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26amp%3B\">"),
            std::string::npos)
      << out;

  // A form action that would run script when a button is pressed is refused.
  for (std::string url : {"javascript:alert(1)", "JavaScript%3Aalert(1)", "%20java%09script:alert(1)",
                          "data:text/html,x"}) {
    // Upper case, a percent-encoded colon, and a leading blank and tab inside the scheme are all
    // refused as well. The dialog stops after its head with the message, before any form is
    // opened.
    SCOPED_TRACE(url);
    EXPECT_EQ(get(request_without("url", "&url=" + url + "&button0=OK")),
              kHead + kDialogHead + "Bad url tag<br>" + kEnd);
  }
  // Addresses with the web's own schemes or none are kept.
  EXPECT_NE(get(request_without("url", "&url=http://127.0.0.1:8080/a.cgi")).find("<form action=\"http://127.0.0.1:8080/a.cgi\">"),
            std::string::npos);
}

}  // namespace
