"""Proxies that ask for credentials as companies run them: squid against a directory (Kerberos with a
real KDC, NTLM), and appliances and slow links with large answers. Apart from test_proxies so that
the two run side by side."""
import os
import time

from harness import VARS, KerberosRealm, Relay, Server, Squid, TunnelProxy, TusServer, exit_code
from test_proxies import ENCODED, PASSWORD, ProxyCase


class HonestProxies(ProxyCase):
    """Authenticating proxies as appliances and real links have them: a 407 page of tens of KB that
    comes after 100 ms, a tunnel's 200 with 40 KB of headers. Each answer is bounded as any reply
    is; only asking again and again for the same credentials is cut."""

    def test_large_slow_answers(self):
        page = b"<html>" + b"appliance " * 4000 + b"</html>"  # 40 KB
        ntlm_user, basic_user = {"CORP\\bob": "s3cret"}, {"user": PASSWORD}
        with Squid(ntlm_user, "ntlm", denied_page=page) as ntlm, Squid(basic_user, "basic", denied_page=page) as basic, \
                Relay(ntlm.port) as ntlm_link, Relay(basic.port) as basic_link, \
                TunnelProxy(("user", "pw"), page_bytes=60000) as appliance, TunnelProxy(header_bytes=40000) as chatty:
            rows = [  # label, proxy, exit status for http and for https
                ("NTLM, 40 KB pages, 100 ms away", "http://CORP%%5Cbob:s3cret@127.0.0.1:%d" % ntlm_link.port, 0, 0),
                ("NTLM, wrong password", "http://CORP%%5Cbob:nope@127.0.0.1:%d" % ntlm_link.port, 407, 21),
                ("Basic, 40 KB pages, 100 ms away", "http://user:%s@127.0.0.1:%d" % (ENCODED, basic_link.port), 0, 0),
                ("Basic, 60 KB pages, 100 ms later", "http://user:pw@127.0.0.1:%d" % appliance.port, 0, 0),
                ("Basic, wrong password", "http://user:nope@127.0.0.1:%d" % appliance.port, 407, 21),
                ("a 200 with 40 KB of headers", "http://127.0.0.1:%d" % chatty.port, 0, 0),
            ]
            for label, proxy, http_rc, https_rc in rows:
                for scheme, rc in (("http", http_rc), ("https", https_rc)):
                    r, seconds = self.send(self.url(scheme), "5M", ["--proxy", proxy, "--max-time", "60"])
                    endpoint = proxy.rsplit("@", 1)[-1].split("//")[-1]
                    err = b"" if rc == 0 else b"Proxy requires authentication: %s\n" % endpoint.encode()
                    self.assertEqual((r.rc, r.err), (exit_code(rc), err), ((label, scheme), r))
                    self.assertLess(seconds, 60 + 1, label)  # never a loop: --max-time would end one
                    if rc == 0:
                        self.arrived((label, scheme), self.tls_collector if scheme == "https" else self.collector)


class DirectoryProxies(ProxyCase):
    """Proxies that companies run against a directory: squid asking for Kerberos (Negotiate),
    with a real KDC, and for NTLM. The collector and the proxy have names of the realm's."""
    COLLECTOR = "collector.corp.test"
    NAMES = [COLLECTOR, "proxy.corp.test"]

    def urls(self):
        return {scheme: self.url(scheme, self.COLLECTOR) for scheme in ("http", "https")}

    def send_through(self, scheme, proxy, *extra, env=None):
        """The 64 MiB input through proxy: the result, its seconds, and the POSTs the collector got."""
        server = self.tls_collector if scheme == "https" else self.collector
        before = server.posts()
        for name in self.zips():
            os.remove(os.path.join(self.dir, name))
        start = time.time()
        r = self.run_tool(["-u", self.urls()[scheme], "-f", os.path.join(self.inputs, "64M"), "--proxy", proxy,
                           "--zip-level", "0", "--report", "r.json"] + VARS + list(extra),
                          env=env, names=self.NAMES, timeout=120)
        return r, time.time() - start, server.posts() - before

    def test_kerberos(self):
        # Debian's squid tunnels to its SSL ports only: the http:// upload is forwarded, the https:// one tunnelled.
        with KerberosRealm() as realm, Squid(auth="negotiate", realm=realm, names=self.NAMES,
                                             ssl_ports=(self.tls_collector.port,)) as squid:
            proxy = "http://proxy.corp.test:%d" % squid.port
            # A KDC that takes the request and never answers (the cache holds no ticket for the proxy
            # yet): --max-time still ends the run.
            with Server(["stall"]) as kdc:
                with open(realm.config, "rb") as f:
                    config = self.write("stalled.conf", f.read().replace(b"kdc = 127.0.0.1:%d" % realm.port,
                                                                          b"kdc = 127.0.0.1:%d" % kdc.port))
                r, seconds = self.token_run(proxy, dict(realm.environment(), KRB5_CONFIG=config))
                self.assertEqual((r.rc, r.err), (14, b"Operation timed out after 3 s\n"), r)
                self.assertLess(seconds, 3 + 1)  # --max-time and a second
            rows = [  # scheme, with a ticket, exit status, stderr
                ("http", True, 0, rb""),
                ("https", True, 0, rb""),
                ("http", False, 407, rb"no Kerberos credentials: .+\n"),
                ("https", False, 21, rb"no Kerberos credentials: .+\n"),
            ]
            for scheme, ticket, rc, err in rows:
                label = (scheme, ticket)
                r, seconds, posts = self.send_through(scheme, proxy, "--kerberos", "--queue", "q", env=realm.environment(ticket))
                self.assertEqual(r.rc, exit_code(rc), (label, r, squid.diagnosis()))
                self.assertRegex(r.err, b"^" + err + b"$", label)
                self.assertEqual(posts, 1 if rc == 0 else 0, label)
                # A person must kinit, and the timer then delivers: the event is kept meanwhile.
                self.assertEqual(b"\nKept in queue: q/" in r.out, rc != 0, label)
                # The token is a secret of the moment: shown nowhere.
                with open(os.path.join(self.dir, "r.json"), "rb") as f:
                    self.assertNotRegex(r.out + r.err + f.read(), rb"Negotiate|YII", label)
            # A resumable upload through it, forwarded: each of its requests with a token of its own.
            with self.subTest("resumable"), TusServer() as tus:
                self.write("small", b"x")
                r = self.run_tool(["-u", "http://%s:%d/files" % (self.COLLECTOR, tus.port), "-f", "small", "--proxy", proxy,
                                   "--kerberos", "--protocol", "tus"] + VARS, env=realm.environment(True), names=self.NAMES)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(len(tus.uploads()), 1)
                self.assertNotRegex(r.out + r.err, rb"Negotiate|YII")
            self.assertIn("alice@CORP.TEST", squid.log())

    def token_run(self, proxy, env):
        """A one-byte event (its archive takes no time) through proxy with --kerberos, --queue q and
        --max-time 3: the result, and its seconds."""
        self.write("small", b"x")
        start = time.time()
        r = self.run_tool(["-u", self.urls()["https"], "-f", "small", "--proxy", proxy, "--kerberos", "--queue", "q",
                           "--max-time", "3"] + VARS, env=env, names=self.NAMES)
        self.assertIn(b"\nKept in queue: q/", r.out, r)
        return r, time.time() - start

    def test_kerberos_broken_caches(self):
        # A cache cut short by a full disk, garbage, or a FIFO: the library may crash or hang in it,
        # never the run. No KDC is needed to meet them.
        config = self.write("krb5.conf", b"[libdefaults]\n default_realm = CORP.TEST\n")
        garbage = b"\x05\x04\x00\x0c" + os.urandom(3000)
        os.mkfifo(os.path.join(self.dir, "fifo.cache"))
        rows = [("%d bytes" % n, garbage[:n]) for n in (0, 2, 4, 12, 3000)] + [("fifo", None)]
        with Server() as proxy:
            for name, data in rows:
                cache = os.path.join(self.dir, "fifo.cache") if data is None else self.write("cache", data, 0o600)
                r, seconds = self.token_run("http://proxy.corp.test:%d" % proxy.port,
                                            {"KRB5_CONFIG": config, "KRB5CCNAME": "FILE:" + cache})
                label = (name, r)
                if data is None:  # a hang, ended by --max-time
                    self.assertEqual((r.rc, r.err), (14, b"Operation timed out after 3 s\n"), label)
                else:
                    self.assertEqual(r.rc, 21, label)
                    self.assertRegex(r.err, rb"^no Kerberos credentials: [^\x00]+\n$", label)
                self.assertLess(seconds, 3 + 1, label)  # --max-time and a second
                self.assertEqual(proxy.requests, [], label)

    def test_ntlm(self):
        with Squid({"CORP\\bob": "s3cret"}, "ntlm", names=self.NAMES, ssl_ports=(self.tls_collector.port,)) as squid:
            good = "http://CORP%%5Cbob:s3cret@proxy.corp.test:%d" % squid.port
            wrong = "http://CORP%%5Cbob:nope@proxy.corp.test:%d" % squid.port
            auth = b"Proxy requires authentication: proxy.corp.test:%d\n" % squid.port
            rows = [  # scheme, proxy, exit status, stderr
                ("http", good, 0, b""),
                ("https", good, 0, b""),
                ("http", wrong, 407, auth),
                ("https", wrong, 21, auth),
            ]
            for scheme, proxy, rc, err in rows:
                r, seconds, posts = self.send_through(scheme, proxy)
                label = (scheme, proxy == good)
                self.assertEqual((r.rc, r.err, posts), (exit_code(rc), err, 1 if rc == 0 else 0),
                                 (label, r, squid.diagnosis()))
                self.assertLess(seconds, 30, label)  # never a loop
            self.assertRegex(squid.log(), r"CORP\\+bob")  # squid's log escapes the backslash
