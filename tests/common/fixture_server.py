#!/usr/bin/python3
"""Local servers for the download tests, on 127.0.0.1 with an ephemeral port.

  fixture_server.py http ROOT LOG [CERT KEY]   HTTP (HTTPS with CERT and KEY)
  fixture_server.py ftp ROOT USER PASSWORD      FTP (pyftpdlib)

The first line written to standard output is the port. The HTTP server
answers:
  /files/NAME            the file with Content-Length
  /chunked/NAME          the file in chunks, without Content-Length
  /status/CODE           that status with a short body
  /html                  an HTML page with status 200
  /redirect/N/NAME       N redirects, then /files/NAME
  /redirect-ftp          a redirect to an ftp address
  /cut/NAME              half the file, then the connection closes
  /stall/NAME            the headers and 16 bytes, then nothing until the client goes
  http://...             (absolute form, as a proxy receives it) the file its path names
Every request line and its headers are appended to LOG.
"""
import os
import socket
import ssl
import sys
import threading


def serve_http(root, log, cert=None, key=None):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self):
            with lock, open(log, "a") as f:
                f.write(self.requestline + "\n")
                for k, v in self.headers.items():
                    f.write("%s: %s\n" % (k, v))
                f.write("\n")

        def body(self, name):
            path = os.path.join(root, os.path.basename(name))
            try:
                with open(path, "rb") as f:
                    return f.read()
            except OSError:
                return None

        def send_plain(self, code, data, ctype="text/plain"):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def send_file(self, name):
            data = self.body(name)
            if data is None:
                return self.send_plain(404, b"not found")
            ctype = "image/png" if name.endswith(".png") else "image/jpeg" if name.endswith(".jpg") else \
                "image/tiff" if name.endswith(".tif") else "application/octet-stream"
            self.send_plain(200, data, ctype)

        def do_GET(self):
            self.record()
            p = self.path
            if p.startswith("http://"):
                p = "/files/" + p.rsplit("/", 1)[-1]
            parts = p.split("/")
            if p.startswith("/files/"):
                return self.send_file(parts[2])
            if p.startswith("/status/"):
                return self.send_plain(int(parts[2]), b"error page")
            if p == "/html":
                return self.send_plain(200, b"<html><body>Not an image</body></html>", "text/html; charset=utf-8")
            if p.startswith("/redirect/"):
                n = int(parts[2])
                self.send_response(302)
                self.send_header("Location", "/redirect/%d/%s" % (n - 1, parts[3]) if n > 1 else "/files/" + parts[3])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if p == "/redirect-ftp":
                self.send_response(302)
                self.send_header("Location", "ftp://127.0.0.1:9/x.png")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            data = self.body(parts[-1]) if len(parts) > 2 else None
            if data is None:
                return self.send_plain(404, b"not found")
            if p.startswith("/chunked/"):
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(data), 1000):
                    c = data[i:i + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(c), c))
                self.wfile.write(b"0\r\n\r\n")
                return
            if p.startswith("/cut/") or p.startswith("/stall/"):
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if p.startswith("/cut/"):
                    self.wfile.write(data[: len(data) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(data[:16])
                self.wfile.flush()
                # Nothing more until the client hangs up.
                try:
                    self.connection.recv(1)
                except OSError:
                    pass
                self.close_connection = True
                return
            self.send_plain(404, b"not found")

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def serve_ftp(root, user, password):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging
    logging.disable(logging.CRITICAL)
    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm="elr")
    FTPHandler.authorizer = auth
    FTPHandler.auth_failed_timeout = 0
    server = FTPServer(("127.0.0.1", 0), FTPHandler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "http":
        serve_http(sys.argv[2], sys.argv[3], *(sys.argv[4:6] if len(sys.argv) > 5 else []))
    else:
        serve_ftp(sys.argv[2], sys.argv[3], sys.argv[4])
