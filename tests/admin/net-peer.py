#!/usr/bin/python3
"""Peers of the network command tests, on 127.0.0.1.

  net-peer.py http PORT DIR       an HTTP/1.0 server by path: /upload/NAME
      stores a POST body as DIR/NAME, /echo keeps the request's head and
      body as DIR/post.head and DIR/post.body, /nocontent answers 204, and
      hostile answers: /short (a body shorter than its Content-Length),
      /nolength (no Content-Length), /badlength (no number), /endless
      (header lines without end), /drop (the connection dropped in the
      body), /garbage (no status line); anything else 404.
  net-peer.py ftp PORT DIR [CERT KEY]   pyftpdlib, anonymous with writing
      and the reader "alice" (password "s3cret-pass"), with explicit TLS
      when a certificate is given.
  net-peer.py ftpgarbage PORT     replies that are no FTP replies.
  net-peer.py ftpendless PORT     a greeting of endless continuation lines.
Writes "ready" to standard output once it listens."""
import os
import socket
import socketserver
import sys
import threading


def read_head(stream):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = stream.recv(4096)
        if not chunk:
            break
        head += chunk
    head, _, rest = head.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


class Http(socketserver.BaseRequestHandler):
    def answer(self, status, body=b"", extra=""):
        self.request.sendall(("HTTP/1.0 %s\r\nContent-Length: %d\r\n%s\r\n" % (status, len(body), extra)).encode()
                             + body)

    def handle(self):
        s = self.request
        head, rest = read_head(s)
        if not head:
            return
        method, path = head.split(" ")[0], head.split(" ")[1]
        if method == "POST":
            length = int(header(head, "Content-Length") or "0")
            body = rest
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            if path.startswith("/upload/"):
                with open(os.path.join(self.server.folder, os.path.basename(path)), "wb") as f:
                    f.write(body)
                return self.answer("200 OK", b"ok")
            if path == "/echo":
                with open(os.path.join(self.server.folder, "post.head"), "w") as f:
                    f.write(head)
                with open(os.path.join(self.server.folder, "post.body"), "wb") as f:
                    f.write(body)
                return self.answer("200 OK", b"received %d" % len(body))
            if path == "/nocontent":
                return s.sendall(b"HTTP/1.0 204 No Content\r\n\r\n")
            return self.answer("404 Not Found", b"no such place")
        if path == "/short":
            return s.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789")
        if path == "/nolength":
            return s.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello without a length\n")
        if path == "/badlength":
            return s.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\nhello world!")
        if path == "/garbage":
            return s.sendall(b"this is no status line\r\n\r\nhello")
        if path == "/endless":
            s.sendall(b"HTTP/1.0 200 OK\r\n")
            try:
                for _ in range(200000):
                    s.sendall(b"X-Filler: " + b"a" * 40 + b"\r\n")
            except OSError:
                pass
            return
        if path == "/drop":
            s.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n" + b"x" * 100000)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return
        self.answer("404 Not Found", b"no such file")


class Garbage(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            if self.server.mode == "ftpgarbage":
                self.request.sendall(b"hello, this is no FTP server\r\n")
                self.request.recv(1024)
            else:
                for _ in range(100000):
                    self.request.sendall(b"220-still greeting\r\n")
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "ftp":
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
        from pyftpdlib.servers import FTPServer
        authorizer = DummyAuthorizer()
        authorizer.add_anonymous(sys.argv[3], perm="elradfmwMT")
        authorizer.add_user("alice", "s3cret-pass", sys.argv[3], perm="elr")
        handler = FTPHandler
        if len(sys.argv) > 5:
            handler = TLS_FTPHandler
            handler.certfile = sys.argv[4]
            handler.keyfile = sys.argv[5]
        handler.authorizer = authorizer
        server = FTPServer(("127.0.0.1", port), handler)
        print("ready", flush=True)
        server.serve_forever()
        return
    server = Server(("127.0.0.1", port), Http if mode == "http" else Garbage)
    server.folder = sys.argv[3] if len(sys.argv) > 3 else "."
    server.mode = mode
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
