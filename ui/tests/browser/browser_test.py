#!/usr/bin/env python3
"""The box's browser pages in a real browser.

Headless Chromium, driven over the WebDriver protocol through chromedriver (plain HTTP, no
packages), loads pages from lighttpd serving dialogcgi and the status CGI on loopback:
  - a dialog page: pressing a button submits the form with "to", "id", "cmd"="result", the
    button's label and "redir"; a dialog whose values hold markup shows them as text;
  - wardend's HTML status page: its links lead level by level down to a watched daemon's pid.

Every process is started by this script and ended by its pid. Exit status 0 on success.
Environment: VELA_BIN_DIR (dialogcgi, statuscgi, wardend). Optional: VELA_CHROMIUM,
VELA_CHROMEDRIVER.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

BIN = os.environ.get("VELA_BIN_DIR", "")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from webdriver import (CHROMEDRIVER, CHROMIUM, LOCAL, STEP_TIMEOUT, Processes, WebDriver,  # noqa: E402
                       free_port, wait_for)


class BrowserPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for prog in ("dialogcgi", "statuscgi", "wardend"):
            if not os.access(os.path.join(BIN, prog), os.X_OK):
                raise AssertionError("missing program %s in VELA_BIN_DIR=%r" % (prog, BIN))
        cls.work = tempfile.mkdtemp(prefix="vela-browser-")
        cls.procs = Processes(cls.work)
        try:
            cls.start_box()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_box(cls):
        work = cls.work
        ipc = os.path.join(work, "ipc")
        docs = os.path.join(work, "htdocs")
        cgi = os.path.join(docs, "cgi-bin")
        os.makedirs(ipc)
        os.makedirs(cgi)
        os.symlink(os.path.join(BIN, "dialogcgi"), os.path.join(cgi, "dialog.cgi"))
        os.symlink(os.path.join(BIN, "statuscgi"), os.path.join(cgi, "wardend.cgi"))
        with open(os.path.join(docs, "result.html"), "w") as f:
            f.write("<html><head><title>result</title></head><body>submitted</body></html>\n")

        env = dict(os.environ, VELA_IPC_DIR=ipc, VELA_ROOT=work)
        cls.procs.start("wardend", [os.path.join(BIN, "wardend")], env)
        wait_for("wardend's channel", lambda: os.path.exists(os.path.join(ipc, "wardend")))
        # Two watched daemons, stood in for by sleeping processes.
        cls.watched = {}
        for name in ("remoted", "ptrsim"):
            p = cls.procs.start(name, ["sleep", "300"])
            cls.watched[name] = p.pid
            cls.send_to(ipc, "wardend", "cmd=watchme&from=%s&pid=%d" % (name, p.pid))

        cls.port = free_port()
        conf = os.path.join(work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\n' % docs)
            f.write('server.bind = "127.0.0.1"\nserver.port = %d\n' % cls.port)
            f.write('server.pid-file = "%s/lighttpd.pid"\n' % work)
            f.write('server.errorlog = "%s/lighttpd-error.log"\n' % work)
            f.write('server.modules = ("mod_setenv", "mod_cgi")\n')
            f.write('cgi.assign = (".cgi" => "")\n')
            f.write('setenv.set-environment = ("VELA_IPC_DIR" => "%s", "VELA_ROOT" => "%s")\n'
                    % (ipc, work))
            f.write('mimetype.assign = (".html" => "text/html")\n')
        cls.procs.start("lighttpd", ["/usr/sbin/lighttpd", "-D", "-f", conf])
        cls.site = "http://127.0.0.1:%d" % cls.port
        wait_for("lighttpd", lambda: LOCAL.open(cls.site + "/result.html", timeout=2).status == 200)

        driver_port = free_port()
        cls.procs.start("chromedriver", [CHROMEDRIVER, "--port=%d" % driver_port,
                                         "--allowed-ips=127.0.0.1"])
        cls.driver = WebDriver(driver_port)
        wait_for("chromedriver", cls.driver.ready)
        cls.driver.open(os.path.join(work, "profile"))

    @staticmethod
    def send_to(ipc, channel, text):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(text.encode(), os.path.join(ipc, channel))

    @classmethod
    def tearDownClass(cls):
        driver = getattr(cls, "driver", None)
        if driver:
            driver.close()
        cls.procs.stop_all()
        shutil.rmtree(cls.work, ignore_errors=True)

    def diagnose(self):
        return "\n".join("--- %s ---\n%s" % (n, self.procs.log(n))
                         for n in ("wardend", "lighttpd", "chromedriver"))

    def dialog_url(self, **values):
        query = {"cmd": "dialog", "url": "/result.html", "from": "browser", "id": "42",
                 "title": "Delete page", "page": "p 1", "text": "Really?",
                 "button0": "OK", "button1": "Cancel"}
        query.update(values)
        return self.site + "/cgi-bin/dialog.cgi?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)

    def test_pressing_a_dialog_button_submits_the_form(self):
        d = self.driver
        d.go(self.dialog_url())
        labels = d.script("return Array.from(document.querySelectorAll('input[type=submit]'), b => b.value);")
        self.assertEqual(labels, ["OK", "Cancel"], self.diagnose())
        self.assertEqual(d.script("return document.querySelector('th').textContent;"), "Delete page")
        d.click(d.find("css selector", 'input[value="Cancel"]')[0])
        submitted = wait_for("the submitted form", lambda: "/result.html?" in d.url() and d.url())
        fields = urllib.parse.parse_qs(urllib.parse.urlsplit(submitted).query, keep_blank_values=True)
        self.assertEqual(fields, {
            "to": ["browser"], "id": ["42"], "cmd": ["result"], "action": ["Cancel"],
            "redir": ["http://127.0.0.1/cgi-bin/browser.cgi?cmd=deletepage&page=p%201"]})

    def test_markup_in_dialog_values_shows_as_text(self):
        d = self.driver
        evil = "\"'><script>document.title='owned'</script><b>&amp;"
        d.go(self.dialog_url(title=evil, text=evil, id=evil, button0=evil, page=evil + "&x=1"))
        state = d.script("""return {scripts: document.scripts.length, bold: document.querySelectorAll('b').length,
                                    title: document.title, th: document.querySelector('th').textContent,
                                    td: document.querySelector('td').textContent};""")
        self.assertEqual(state, {"scripts": 0, "bold": 0, "title": "", "th": evil, "td": evil})
        d.click(d.find("css selector", 'input[type="submit"]')[0])
        submitted = wait_for("the submitted form", lambda: "/result.html?" in d.url() and d.url())
        fields = urllib.parse.parse_qs(urllib.parse.urlsplit(submitted).query, keep_blank_values=True)
        self.assertEqual(fields["id"], [evil])
        self.assertEqual(fields["action"], [evil])
        redir = urllib.parse.urlsplit(fields["redir"][0])
        self.assertEqual(urllib.parse.parse_qs(redir.query), {"cmd": ["deletepage"], "page": [evil + "&x=1"]})

    def test_status_page_links_lead_to_a_daemons_values(self):
        d = self.driver
        d.go(self.site + "/cgi-bin/wardend.cgi")
        self.assertEqual(d.script("return document.title;"), "wardend", self.diagnose())

        def links():
            return d.script("return Array.from(document.links, a => [a.textContent, a.href]);")

        base = self.site + "/cgi-bin/wardend.cgi?cmd=query&get=parameters"
        self.assertEqual(links(), [["parameters", base], ["daemons", base + "=daemons"]], self.diagnose())
        d.click(d.find("link text", "daemons")[0])
        wait_for("the daemon list", lambda: "remoted" in [t for t, _ in links()])
        self.assertEqual(links(), [["parameters", base], ["daemons", base + "=daemons"],
                                   ["remoted", base + "=daemons=remoted"],
                                   ["ptrsim", base + "=daemons=ptrsim"]])
        d.click(d.find("link text", "remoted")[0])
        wait_for("remoted's parameters", lambda: "pid" in [t for t, _ in links()])
        names = [t for t, _ in links()][3:]
        self.assertEqual(names, ["pid", "vsz", "vsz_max", "rss", "rss_max", "level", "failed"])
        d.click(d.find("link text", "pid")[0])
        shown = wait_for("remoted's pid", lambda: d.script(
            "var x = document.querySelector('xmp'); return x && x.textContent;"))
        self.assertEqual(shown, str(self.watched["remoted"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
