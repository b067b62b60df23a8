#!/usr/bin/env python3
"""Loopback servers for the HTTP client's tests: the contract both clients keep
(tests/net/http_client_contract_test.cpp) and the Windows network tests, run on
the Linux side of the lane (Wine shares the loopback) or beside the tests on
Windows: loopback_service.py [--plain-only] [--native-paths] -- COMMAND [ARGS...].

Starts, on 127.0.0.1, a plain HTTP server, an HTTPS server whose certificate
names "localhost" and is issued by a test CA made for this run, and a forward
proxy that sends every request to the HTTP server whatever host it names and
remembers the request lines. Runs COMMAND with the ports and files in its
environment, stops the servers and exits with COMMAND's status.

--plain-only starts the plain HTTP server alone (no certificates to make), for a
client that needs nothing else. --native-paths hands the folders over as this
system names them; otherwise, on Linux, as Wine's drive Z: names them.

  KESTRO_LOOPBACK_HTTP, KESTRO_LOOPBACK_HTTPS, KESTRO_LOOPBACK_PROXY  ports
  KESTRO_LOOPBACK_HTTPS_UNTRUSTED  port of an HTTPS server with a self-signed certificate
  KESTRO_LOOPBACK_CA     the test CA's certificate (DER), as a Windows path
  KESTRO_LOOPBACK_FILES  a folder (Windows path) served below /files/
"""
import http.server
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

STALL_SECONDS = 30


def windows_path(path, native):
    if native or os.name == "nt":
        return os.path.abspath(path)
    # Wine's drive Z: is the Linux root.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Service:
    def __init__(self, folder):
        self.folder = folder
        self.files = os.path.join(folder, "files")
        os.makedirs(self.files)
        self.proxy_log = []
        self.lock = threading.Lock()
        self.http_port = 0
        self.https_port = 0


def client_gone(sock, seconds):
    """Waits up to `seconds` for the client to close its end; True when it did."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([sock], [], [], 0.1)
        if ready:
            try:
                if sock.recv(1, socket.MSG_PEEK) == b"":
                    return True
            except OSError:
                return True
            time.sleep(0.05)
    return False


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def redirect(self, status, location):
            self.answer(status, b"", [("Location", location)])

        def chunked(self, pieces, pause=0.0):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in pieces:
                if pause:
                    time.sleep(pause)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            if path == "/fixed":
                self.answer(200, b"hello, world")
            elif path == "/empty":
                self.answer(200)
            elif path == "/chunked-one":
                self.chunked([b"single chunk"])
            elif path == "/chunked-many":
                self.chunked([b"0123456789"] * 200)
            elif path == "/trickle":
                self.chunked([b"t"] * 10, pause=0.06)
            elif path in ("/missing", "/unavailable", "/teapot"):
                self.answer({"/missing": 404, "/unavailable": 503, "/teapot": 418}[path])
            elif path == "/moved":
                self.redirect(301, "/fixed")
            elif path == "/loop":
                self.redirect(302, "/loop")
            elif path.startswith("/hop/"):
                left = int(path[5:])
                if left == 0:
                    self.answer(200, b"arrived")
                else:
                    self.redirect(302, "/hop/%d" % (left - 1))
            elif path == "/to-file":
                self.redirect(302, "file:///etc/hostname")
            elif path == "/to-https":
                self.redirect(302, "https://localhost:%d/fixed" % service.https_port)
            elif path == "/to-http":
                self.redirect(302, "http://127.0.0.1:%d/fixed" % service.http_port)
            elif path == "/not-modified-no-location":
                self.answer(304)
            elif path == "/headers":
                # The names the request carried, sorted, each followed by ";".
                names = sorted(self.headers.keys(), key=str.lower)
                self.answer(200, "".join(name + ";" for name in names).encode())
            elif path == "/stall-head":
                client_gone(self.connection, STALL_SECONDS)
                self.close_connection = True
            elif path == "/stall-body":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                client_gone(self.connection, STALL_SECONDS)
                self.close_connection = True
            elif path == "/drop":
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"x" * 100)
                self.wfile.flush()
                self.close_connection = True
            elif path == "/proxy-log":
                with service.lock:
                    self.answer(200, "\n".join(service.proxy_log).encode())
            elif path.startswith("/files/"):
                name = os.path.normpath(urllib.parse.unquote(path[len("/files/"):]))
                full = os.path.join(service.files, name)
                if name.startswith("..") or not os.path.isfile(full):
                    self.answer(404)
                else:
                    with open(full, "rb") as f:
                        self.answer(200, f.read())
            else:
                self.answer(404)

    return Handler


def make_proxy_handler(service):
    class Proxy(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with service.lock:
                service.proxy_log.append(self.requestline)
            url = urllib.parse.urlsplit(self.path)
            if url.path.startswith("/proxy-login-basic"):
                # A proxy that wants a password: no integrated scheme on offer.
                self.send_response(407)
                self.send_header("Proxy-Authenticate", 'Basic realm="loopback"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            target = url.path + ("?" + url.query if url.query else "")
            with socket.create_connection(("127.0.0.1", service.http_port)) as upstream:
                upstream.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                  % (target or "/", url.netloc)).encode())
                answer = b""
                while True:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    answer += data
            # This end closes after the answer, so it says so: a client that took the
            # connection as kept alive would send its next request (the redirect's)
            # down a socket about to close and read no answer.
            head, separator, body = answer.partition(b"\r\n\r\n")
            lines = [line for line in head.split(b"\r\n") if not line.lower().startswith(b"connection:")]
            self.wfile.write(b"\r\n".join(lines + [b"Connection: close"]) + separator + body)
            self.close_connection = True

    return Proxy


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_certificates(folder):
    """A test CA and a certificate for "localhost" issued by it; returns the paths."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kestro lane test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    # One that no store trusts, for the refusal.
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
        "-addext", "subjectAltName=DNS:localhost", "-keyout", "untrusted.key", "-out", "untrusted.pem")
    return os.path.join(folder, "ca.der"), [(os.path.join(folder, n + ".pem"), os.path.join(folder, n + ".key"))
                                            for n in ("server", "untrusted")]


def serve(server):
    # A short poll: shutdown() waits for the loop to look, once per server.
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    return thread


def main():
    if "--" not in sys.argv:
        sys.exit("usage: loopback_service.py [--plain-only] [--native-paths] -- COMMAND [ARGS...]")
    split = sys.argv.index("--")
    options, command = sys.argv[1:split], sys.argv[split + 1:]
    unknown = set(options) - {"--plain-only", "--native-paths"}
    if unknown:
        sys.exit("loopback_service.py: unknown option " + " ".join(sorted(unknown)))
    plain_only = "--plain-only" in options
    native = "--native-paths" in options
    with tempfile.TemporaryDirectory(prefix="kestro-loopback-") as folder:
        service = Service(folder)
        handler = make_handler(service)
        http_server = Server(("127.0.0.1", 0), handler)
        service.http_port = http_server.server_address[1]
        servers = [http_server]
        env = dict(os.environ,
                   KESTRO_LOOPBACK_HTTP=str(service.http_port),
                   KESTRO_LOOPBACK_FILES=windows_path(service.files, native))
        if not plain_only:
            ca, pairs = make_certificates(folder)
            https_servers = []
            for cert, key in pairs:
                server = Server(("127.0.0.1", 0), handler)
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(cert, key)
                server.socket = context.wrap_socket(server.socket, server_side=True)
                https_servers.append(server)
            proxy_server = Server(("127.0.0.1", 0), make_proxy_handler(service))
            service.https_port = https_servers[0].server_address[1]
            servers += [*https_servers, proxy_server]
            env.update(KESTRO_LOOPBACK_HTTPS=str(service.https_port),
                       KESTRO_LOOPBACK_HTTPS_UNTRUSTED=str(https_servers[1].server_address[1]),
                       KESTRO_LOOPBACK_PROXY=str(proxy_server.server_address[1]),
                       KESTRO_LOOPBACK_CA=windows_path(ca, native))
        for s in servers:
            serve(s)
        try:
            status = subprocess.call(command, env=env)
        finally:
            for s in servers:
                s.shutdown()
                s.server_close()
    sys.exit(status)


if __name__ == "__main__":
    main()
