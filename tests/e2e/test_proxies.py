"""Proxies as companies run them: squid asking for Basic or Digest credentials,
tinyproxy, microsocks with and without a user, the environment's rules, failures
that name the proxy, and proxies that close or answer out of turn. The collector
has a name (Qt never proxies a loopback host), given through a private /etc/hosts."""
import os
import re
import shutil
import tempfile
import time

from harness import (VARS, closed_port, Case, KerberosRealm, Microsocks, Nginx, Relay, Server, Squid, TinyProxy,
                     TunnelProxy, exit_code, self_signed)

PASSWORD = "p@ss w0rd"
ENCODED = "p%40ss%20w0rd"
AUTH = b"Proxy requires authentication: 127.0.0.1:%d\n"


class ProxyCase(Case):
    """Inputs of 5 and 64 MiB, made once, and an http and an https collector named COLLECTOR."""
    COLLECTOR = "collector"

    @classmethod
    def setUpClass(cls):
        cls.inputs = tempfile.mkdtemp(prefix="quillfast-inputs-")
        for name, size in (("5M", 5 << 20), ("64M", 64 << 20)):
            with open(os.path.join(cls.inputs, name), "wb") as f:
                f.write(os.urandom(size))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.inputs, True)

    def setUp(self):
        super().setUp()
        self.need_namespaces()
        self.collector = Server()
        self.tls_collector = Server(cert=self_signed(self.dir, self.COLLECTOR))
        self.addCleanup(self.tls_collector.stop)
        self.addCleanup(self.collector.stop)

    def url(self, scheme, host="collector"):
        server = self.tls_collector if scheme == "https" else self.collector
        return "%s://%s:%d/upload" % (scheme, host, server.port)

    def send(self, url, size="5M", args=(), env=None, names=("collector",)):
        """One upload of the input of that size; returns the result and its seconds."""
        for name in self.zips():
            os.remove(os.path.join(self.dir, name))
        start = time.time()
        r = self.run_tool(["-u", url, "-f", os.path.join(self.inputs, size)] + ["-o", "o", "-p", "p", "-t", "t"]
                          + list(args), env=env, names=list(names), timeout=120)
        return r, time.time() - start

    def check(self, label, r, seconds, rc, err=b""):
        self.assertEqual((r.rc, r.err), (exit_code(rc), err), (label, r))
        self.assertNotIn(PASSWORD.encode(), r.out + r.err, label)
        if rc:
            self.assertLess(seconds, 5, label)  # never a hang, never a wait for an idle timeout

    def arrived(self, label, server):
        """The last POST carried the archive whole."""
        [zipname] = self.zips()
        with open(os.path.join(self.dir, zipname), "rb") as f:
            archive = f.read()
        posts = [q for q in server.requests if q.line.startswith("POST")]
        self.assertEqual(posts[-1].parts()[0][1], archive, label)


class Proxies(ProxyCase):
    def test_squid(self):
        for auth in ("basic", "digest"):
            with Squid({"user": PASSWORD}, auth) as squid:
                good, wrong, none = ("http://user:%s@127.0.0.1:%d" % (ENCODED, squid.port),
                                     "http://user:nope@127.0.0.1:%d" % squid.port, "127.0.0.1:%d" % squid.port)
                rows = [  # scheme, size, proxy, where it is given, exit status, stderr
                    ("http", "5M", good, "option", 0, b""),
                    ("http", "64M", good, "environment", 0, b""),
                    ("https", "5M", good, "option", 0, b""),
                    ("https", "64M", good, "environment", 0, b""),
                    ("http", "5M", none, "option", 407, AUTH % squid.port),
                    ("http", "5M", wrong, "environment", 407, AUTH % squid.port),
                    ("https", "5M", none, "environment", 21, AUTH % squid.port),
                    ("https", "5M", wrong, "option", 21, AUTH % squid.port),
                ]
                for scheme, size, proxy, where, rc, err in rows:
                    if auth == "digest" and size == "64M":
                        continue  # the body size matters to the proxy, not to the scheme
                    label = (auth, scheme, size, proxy, where)
                    server = self.tls_collector if scheme == "https" else self.collector
                    before = len(server.requests)
                    if where == "option":
                        r, seconds = self.send(self.url(scheme), size, ["--proxy", proxy])
                    else:
                        r, seconds = self.send(self.url(scheme), size, ["--system-proxy"], {scheme + "_proxy": proxy})
                    self.check(label, r, seconds, rc, err)
                    if rc == 0:
                        self.arrived(label, server)
                    else:
                        self.assertEqual(len(server.requests), before, label)
                if auth == "basic":
                    r, seconds = self.send(self.url("https", "denied.test"), args=["--proxy", good])
                    self.check("CONNECT denied", r, seconds, 26, b"Proxy denied connection: 127.0.0.1:%d\n" % squid.port)

    def test_early_answers(self):
        # nginx answers before it reads the body: a redirect, and a body too large for it.
        locations = ("location = /rel307 { return 307 /submit; }\n"
                     "location /small/ { client_max_body_size 1m; proxy_pass http://UPSTREAM; }\n"
                     "location = /submit { proxy_pass http://UPSTREAM; }\n")
        with Nginx(self.collector.port, locations) as nginx:
            for ssl_ports_only in (False, True):
                with Squid({"user": PASSWORD}, "basic", ssl_ports=(443,) if ssl_ports_only else ()) as squid:
                    good, wrong = "http://user:%s@127.0.0.1:%d" % (ENCODED, squid.port), "http://user:nope@127.0.0.1:%d" % squid.port
                    too_large = re.compile(rb"Error transferring http://collector:%d/small/x - server replied: "
                                           rb"Request Entity Too Large\n" % nginx.port)
                    # A proxy that tunnels only to port 443 forwards the request instead, and an
                    # early answer is then lost to Qt as before: the failure stays transient.
                    lost = (18, b"Proxy connection closed: 127.0.0.1:%d\n" % squid.port)
                    rows = [  # path, size, proxy, exit status, stderr, POSTs the collector gets
                        ("/rel307", "5M", good) + (lost + (0,) if ssl_ports_only else (0, b"", 1)),
                        ("/small/x", "5M", good) + (lost + (0,) if ssl_ports_only else (413, too_large, 0)),
                        ("/submit", "64M", good, 0, b"", 1),
                        ("/submit", "5M", wrong, 407, AUTH % squid.port, 0),
                        ("/submit", "5M", "127.0.0.1:%d" % squid.port, 407, AUTH % squid.port, 0),
                    ]
                    for path, size, proxy, rc, err, posts in rows:
                        label = (ssl_ports_only, path, size, proxy)
                        before = self.collector.posts()
                        r, seconds = self.send("http://collector:%d%s" % (nginx.port, path), size, ["--proxy", proxy])
                        self.assertEqual(r.rc, exit_code(rc), (label, r))
                        if isinstance(err, bytes):
                            self.assertEqual(r.err, err, label)
                        else:
                            self.assertRegex(r.err, err, label)
                        self.assertLess(seconds, 30, label)
                        self.assertEqual(self.collector.posts() - before, posts, label)
                        if posts:
                            self.arrived(label, self.collector)

    def test_microsocks(self):
        hosts = self.write("socks-hosts", b"127.0.0.1 collector\n")
        with Microsocks(hosts) as open_socks, Microsocks(hosts, ("user", PASSWORD)) as guarded:
            rows = [  # scheme, proxy, names quillfast can resolve, exit status, stderr
                ("http", "socks5://127.0.0.1:%d" % open_socks.port, ["collector"], 0, b""),
                ("https", "socks5h://127.0.0.1:%d" % open_socks.port, ["collector"], 0, b""),
                # socks5h leaves the name to the proxy; socks5 resolves it here.
                ("http", "socks5h://127.0.0.1:%d" % open_socks.port, [], 0, b""),
                ("http", "socks5://127.0.0.1:%d" % open_socks.port, [], 13, b"Host collector not found\n"),
                ("https", "socks5h://user:%s@127.0.0.1:%d" % (ENCODED, guarded.port), ["collector"], 0, b""),
                ("http", "socks5://user:nope@127.0.0.1:%d" % guarded.port, ["collector"], 21,
                 AUTH % guarded.port),
            ]
            for scheme, proxy, names, rc, err in rows:
                r, seconds = self.send(self.url(scheme), args=["--proxy", proxy], names=names)
                self.check(proxy, r, seconds, rc, err)
                if rc == 0:
                    self.arrived(proxy, self.tls_collector if scheme == "https" else self.collector)

    def test_unreachable_proxy(self):
        port = closed_port()
        rows = [  # proxy, exit status, stderr
            ("127.0.0.1:%d" % port, 17, b"Proxy connection refused: 127.0.0.1:%d\n" % port),
            ("socks5://127.0.0.1:%d" % port, 17, b"Proxy connection refused: 127.0.0.1:%d\n" % port),
            ("proxy.invalid:3128", 19, b"Proxy host not found: proxy.invalid:3128\n"),
        ]
        for proxy, rc, err in rows:
            for scheme in ("http", "https"):
                r, seconds = self.send(self.url(scheme), args=["--proxy", proxy])
                self.check((proxy, scheme), r, seconds, rc, err)

    def test_environment_rules(self):
        port = closed_port()
        refused = (17, b"Proxy connection refused: 127.0.0.1:%d\n" % port)
        direct = (0, b"")
        proxy = "http://127.0.0.1:%d" % port
        rows = [  # scheme, environment, exit status and stderr: a refused proxy shows it was chosen
            ("https", {"HTTPS_PROXY": proxy}, refused),
            ("https", {"ALL_PROXY": "socks5h://127.0.0.1:%d" % port}, refused),
            ("http", {"all_proxy": proxy}, refused),
            ("http", {"HTTP_PROXY": proxy}, direct),  # upper case is not read for http
            ("https", {"http_proxy": proxy}, refused),  # the one exception to curl's rules
            ("https", {"https_proxy": proxy, "http_proxy": "http://127.0.0.1:1"}, refused),
            ("https", {"https_proxy": proxy, "no_proxy": "other, .collector"}, direct),
            ("http", {"http_proxy": proxy, "NO_PROXY": "*"}, direct),
            ("http", {"http_proxy": proxy, "no_proxy": "lector"}, refused),
            ("http", {"http_proxy": "ftp://user:secret@127.0.0.1:1"},
             (0, b"Ignoring http_proxy: not an http, socks5 or socks5h proxy URL\n")),
        ]
        for scheme, env, (rc, err) in rows:
            r, seconds = self.send(self.url(scheme), args=["--system-proxy"], env=env)
            self.check(env, r, seconds, rc, err)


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


class ProxyFaults(Case):
    """A proxy that refuses, closes or asks for credentials: the failure names the proxy."""

    def setUp(self):
        super().setUp()
        self.write("dump", os.urandom(3 << 20))  # more than the socket buffers take at once

    def test_proxy_faults(self):
        url = ["-u", "http://collector.invalid/x", "-f", "dump"] + VARS
        port = closed_port()
        self.run_fault("proxy refuses", url + ["--proxy", "127.0.0.1:%d" % port],
                       {(17, b"Proxy connection refused: 127.0.0.1:%d\n" % port)})
        with Server(["close"]) as closing:
            self.run_fault("proxy closes", url + ["--proxy", "127.0.0.1:%d" % closing.port],
                           {(18, b"Proxy connection closed: 127.0.0.1:%d\n" % closing.port)})
        with Server() as server:
            with TinyProxy(self.dir, server.port, auth=("user", "secret")) as proxy:
                through = url + ["--proxy", "127.0.0.1:%d" % proxy.port]
                # A request without a body meets the 407 first, whatever the size of the body.
                asked = (407, b"Proxy requires authentication: 127.0.0.1:%d\n" % proxy.port)
                self.run_fault("proxy auth", through, {asked}, bound=5)
                self.write("dump", b"small")
                r = self.run_tool(through)
                self.assertEqual((r.rc, r.err), (exit_code(asked[0]), asked[1]))
            self.assertEqual(server.requests, [])


class ForwardingProxies(Case):
    """tinyproxy in front of a loopback collector, named by --proxy or the environment."""

    def setUp(self):
        super().setUp()
        self.write("dump", os.urandom(2 << 20))

    def test_proxies(self):
        with Server() as server:
            with TinyProxy(self.dir, server.port) as proxy:
                url = "http://collector/events"
                for args, env in ((["--proxy", "127.0.0.1:%d" % proxy.port], {}),
                                  (["--proxy", "http://127.0.0.1:%d/" % proxy.port], {}),
                                  (["--system-proxy"], {"http_proxy": "http://127.0.0.1:%d" % proxy.port})):
                    count = len(server.requests)
                    r = self.upload(url, *args, env=env)
                    self.assertEqual((r.rc, r.err), (0, b""), r)
                    # The POST goes through a tunnel, which tinyproxy opens upstream: only the
                    # CONNECT carries its Via.
                    connect, post = server.requests[count:]
                    self.assertEqual(connect.line, "CONNECT collector:80 HTTP/1.1")
                    self.assertIn("tinyproxy", connect.header("Via"))
                    self.assertEqual(post.line, "POST /events HTTP/1.1")

    def test_proxy_environment(self):
        with Server() as server:
            with TinyProxy(self.dir, server.port) as proxy:
                # no_proxy sends it direct, here to the server through a private hosts file.
                count = len(server.requests)
                r = self.upload("http://collector:%d/direct" % server.port, "--system-proxy", names=["collector"],
                                env={"http_proxy": "http://127.0.0.1:%d" % proxy.port, "no_proxy": "collector"})
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(server.requests[count].line, "POST /direct HTTP/1.1")
                self.assertIsNone(server.requests[count].header("Via"))
                # Without a proxy option no proxy is used, whatever the environment says.
                r = self.upload("http://collector:%d/plain" % server.port, names=["collector"],
                                env={"http_proxy": "http://127.0.0.1:1"})
                self.assertEqual((r.rc, server.requests[-1].line), (0, "POST /plain HTTP/1.1"))


class HostileProxies(Case):
    def test_proxy_that_closes_on_connect(self):
        self.write("dump", b"small")
        with Server(["close"]) as proxy:
            for env, args in (({}, ["--proxy", "127.0.0.1:%d" % proxy.port]),
                              ({"https_proxy": "http://127.0.0.1:%d" % proxy.port}, ["--system-proxy"])):
                start = time.time()
                r = self.run_tool(["-u", "https://collector.example/x", "-f", "dump"] + VARS + args, env=env)
                self.assertEqual((r.rc, r.err), (18, b"Proxy connection closed: 127.0.0.1:%d\n" % proxy.port), r)
                self.assertLess(time.time() - start, 10)

    def test_refused_tunnels(self):
        # A proxy that forwards plain requests, and refuses a CONNECT in every way a proxy does:
        # each is forwarded once, on a fresh connection, and arrives once.
        self.write("dump", b"small")
        refusals = [(403, {}), (405, {}), (400, {}), (501, {}), (404, {}), (502, {}), (503, {}),
                    b"HTTP/1.1 200 Connection established\r\n\r\n", "close"]
        for refusal in refusals:
            with Server([{"CONNECT": refusal, "*": (200, {})}]) as proxy:
                r = self.run_tool(["-u", "http://collector.example/x", "-f", "dump", "--proxy",
                                   "127.0.0.1:%d" % proxy.port] + VARS, timeout=30)
                methods = [q.line.split()[0] for q in proxy.requests]
            self.assertEqual((r.rc, r.err), (0, b""), (refusal, r))
            self.assertEqual((methods[0], methods.count("POST"), methods[-1]), ("CONNECT", 1, "POST"), (refusal, methods))

    def test_odd_answers_to_the_probe(self):
        # A proxy that will not tunnel, then relays a collector's odd answers to the probe.
        self.write("dump", b"small")
        rows = [  # replies, the requests the proxy sees
            # An answer with a body that comes late: whatever it leaves on the connection, the form arrives once.
            ([(403, {}), "late-body", (200, {})], ["CONNECT", "OPTIONS", "POST"]),
            # A collector that drops every probe: the form is sent all the same.
            ([{"CONNECT": (403, {}), "OPTIONS": "close", "*": (200, {})}], ["CONNECT"] + ["OPTIONS"] * 4 + ["POST"]),
        ]
        for replies, methods in rows:
            with Server(replies) as proxy:
                r = self.run_tool(["-u", "http://collector.example/x", "-f", "dump", "--proxy",
                                   "127.0.0.1:%d" % proxy.port] + VARS)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual([q.line.split()[0] for q in proxy.requests], methods)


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
                self.assertEqual(r.rc, exit_code(rc), (label, r))
                self.assertRegex(r.err, b"^" + err + b"$", label)
                self.assertEqual(posts, 1 if rc == 0 else 0, label)
                # A person must kinit, and the timer then delivers: the event is kept meanwhile.
                self.assertEqual(b"\nKept in queue: q/" in r.out, rc != 0, label)
                # The token is a secret of the moment: shown nowhere.
                with open(os.path.join(self.dir, "r.json"), "rb") as f:
                    self.assertNotRegex(r.out + r.err + f.read(), rb"Negotiate|YII", label)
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
                self.assertEqual((r.rc, r.err, posts), (exit_code(rc), err, 1 if rc == 0 else 0), (label, r))
                self.assertLess(seconds, 30, label)  # never a loop
            self.assertRegex(squid.log(), r"CORP\\+bob")  # squid's log escapes the backslash
