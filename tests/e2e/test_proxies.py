"""Proxies as companies run them: squid asking for Basic or Digest credentials,
tinyproxy, microsocks with and without a user, the environment's rules, failures
that name the proxy, and proxies that close or answer out of turn. The collector
has a name (Qt never proxies a loopback host), given through a private /etc/hosts."""
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import (BIN, VARS, closed_port, Case, Microsocks, Nginx, Server, Squid, TinyProxy, TunnelProxy, exit_code,
                     self_signed)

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
        # Random text: it deflates (64 symbols), but only after zlib's whole search.
        with open(os.path.join(cls.inputs, "5M-text"), "wb") as f:
            f.write(base64.b64encode(os.urandom(15 << 18)))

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

    MAX_TIME = 30  # every upload's --max-time, unless the row gives its own

    def send(self, url, size="5M", args=(), env=None, names=("collector",)):
        """One upload of the input of that size, within MAX_TIME; returns the result and its seconds."""
        for name in self.zips():
            os.remove(os.path.join(self.dir, name))
        bound = [] if "--max-time" in args else ["--max-time", str(self.MAX_TIME)]
        start = time.time()
        r = self.run_tool(["-u", url, "-f", os.path.join(self.inputs, size)] + ["-o", "o", "-p", "p", "-t", "t"]
                          + list(args) + bound, env=env, names=list(names), timeout=120)
        return r, time.time() - start

    def check(self, label, r, seconds, rc, err=b""):
        self.assertEqual((r.rc, r.err), (exit_code(rc), err), (label, r))
        self.assertNotIn(PASSWORD.encode(), r.out + r.err, label)
        # Never a hang: the row's own outcome (above), not the deadline's, and within it and a second.
        self.assertLess(seconds, self.MAX_TIME + 1, label)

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
                        self.assertLess(seconds, self.MAX_TIME + 1, label)  # its own outcome, never the deadline's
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
            ([{"CONNECT": (403, {}), "OPTIONS": "late-body", "*": (200, {})}], ["CONNECT", "OPTIONS", "POST"]),
            # A collector that drops every probe: the form is sent all the same.
            ([{"CONNECT": (403, {}), "OPTIONS": "close", "*": (200, {})}], ["CONNECT"] + ["OPTIONS"] * 4 + ["POST"]),
        ]
        for replies, methods in rows:
            with Server(replies) as proxy:
                r = self.run_tool(["-u", "http://collector.example/x", "-f", "dump", "--proxy",
                                   "127.0.0.1:%d" % proxy.port] + VARS)
                self.assertEqual(r.rc, 0, r)
                sent = [q.line.split()[0] for q in proxy.requests]
                # The tunnel begun while the archive is written is refused too; the post asks again
                # unless it was waiting for that one.
                self.assertEqual(sent[:1] + sent[sent.count("CONNECT"):], methods, sent)
                self.assertLessEqual(sent.count("CONNECT"), 2, sent)


class ConnectionAhead(ProxyCase):
    """The upload's connection (TCP, a proxy's tunnel and its credentials, TLS) is made while the
    archive is written, whichever engine writes it, and the post goes over it: one connection, ready
    before the archive's last write. A peer that never finishes it is bounded as the post is."""

    def test_made_while_the_archive_is_written(self):
        hosts = self.write("socks-hosts", b"127.0.0.1 collector\n")
        cert = os.path.join(self.dir, "cert.pem")  # the collector's own, self-signed: its own CA
        with TunnelProxy(("user", "pw"), delay=0.01) as tunnel, Microsocks(hosts) as socks:
            guarded = ["--proxy", "http://user:pw@127.0.0.1:%d" % tunnel.port]
            rows = [  # scheme, arguments
                ("http", []),
                ("https", []),  # no --cacert: every certificate taken, as the post takes it
                ("https", ["--archiver", "builtin", "--cacert", cert]),
                ("http", ["--archiver", "builtin"] + guarded),  # a 407 answered while the archive is written
                ("https", guarded),
                ("https", ["--archiver", "builtin", "--proxy", "socks5h://127.0.0.1:%d" % socks.port]),
            ]
            for scheme, args in rows:
                server = self.tls_collector if scheme == "https" else self.collector
                connections, posts = len(server.ready), server.posts()
                # Slow enough a level that the archive takes longer than a connection on loopback.
                r, seconds = self.send(self.url(scheme), "5M-text", args=args + ["--zip-level", "9"])
                self.check((scheme, args), r, seconds, 0)
                self.arrived((scheme, args), server)
                self.assertEqual((len(server.ready) - connections, server.posts() - posts), (1, 1), (scheme, args))
                [archive] = self.zips()
                self.assertLess(server.ready[-1], os.path.getmtime(os.path.join(self.dir, archive)), (scheme, args))

    def test_a_connection_never_made(self):
        # A peer that takes the connection and never answers the handshake: the deadline, the
        # idle time and a signal end the wait for it as they end the post's own.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # never accepted: the kernel completes the connection, nobody reads
        self.addCleanup(silent.close)
        url = "https://127.0.0.1:%d/upload" % silent.getsockname()[1]
        rows = [  # arguments, signal, exit status, stderr, bound in seconds
            (["--max-time", "2"], None, 14, b"Operation timed out after 2 s\n", 2 + 1),
            (["--idle-timeout", "1"], None, 14, b"No data transferred for 1 s\n", self.MAX_TIME),
            (["--archiver", "builtin", "--max-time", "2"], None, 14, b"Operation timed out after 2 s\n", 2 + 1),
            ([], signal.SIGTERM, 143, b"Interrupted by SIGTERM\n", 1 + 1),
        ]
        for args, sent, rc, err, bound in rows:
            for name in self.zips():
                os.remove(os.path.join(self.dir, name))
            process = subprocess.Popen([BIN, "-u", url, "-f", os.path.join(self.inputs, "5M"), "--zip-level", "1"]
                                       + VARS + args, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            start = time.time()
            if sent:
                time.sleep(1)
                process.send_signal(sent)
            stderr = process.communicate(timeout=60)[1]
            self.assertEqual((process.returncode, stderr), (exit_code(rc), err), args)
            self.assertLess(time.time() - start, bound, args)
