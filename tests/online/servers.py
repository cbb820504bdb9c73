#!/usr/bin/env python3
"""Peers for the online tests, on 127.0.0.1, each on a free port:

    servers.py WWW RPC      files of the folder WWW over HTTP, and an XML-RPC server that keeps
                            every call in the folder RPC; prints "PORTS http xmlrpc" when both
                            listen

HTTP paths (after the mode prefix comes the file's path in DIR):
    /FILE                   the file (404 when missing)
    /404/FILE               404
    /401/FILE               401 with a Basic challenge
    /slow/MS/FILE           the file after MS milliseconds
    /hang/FILE              accepts and never answers
    /truncated/FILE         announces the file's size, sends half of it, closes
    /oversized/BYTES/NAME   BYTES bytes of zeros, announced, sent as fast as the client reads
    /endless/NAME           zeros without an announced size until the client hangs up
Every request line is appended to WWW/requests.log.

XML-RPC: every call is kept as RPC/call-N.txt (request line, headers, blank line, body). The
answer follows the first word of RPC/mode (when present): "ok" (default) a success, "fault" the
fault 3 "busy", "empty" an empty body, "nonxml" a body that is not XML, "http500" status 500.
"""
import http.server
import os
import sys
import threading
import time
import xmlrpc.client
import xmlrpc.server


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def _record(self):
        with open(os.path.join(self.root, "requests.log"), "a") as log:
            log.write(self.command + " " + self.path + "\n")

    def _file(self, rel):
        path = os.path.join(self.root, rel.lstrip("/"))
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def _send(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self._record()
        parts = self.path.split("/")
        mode = parts[1] if len(parts) > 2 else ""
        if mode == "404":
            return self._send(404, b"not here")
        if mode == "401":
            return self._send(401, b"password", [("WWW-Authenticate", 'Basic realm="upgrade"')])
        if mode == "hang":
            time.sleep(3600)
            return
        if mode == "slow":
            time.sleep(int(parts[2]) / 1000.0)
            rel = "/".join(parts[3:])
        elif mode == "truncated":
            body = self._file("/".join(parts[2:])) or b"x" * 1000
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        elif mode in ("oversized", "endless"):
            total = int(parts[2]) if mode == "oversized" else 1 << 40
            self.send_response(200)
            if mode == "oversized":
                self.send_header("Content-Length", str(total))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"\0" * 65536
            sent = 0
            try:
                while sent < total:
                    n = min(len(chunk), total - sent)
                    self.wfile.write(chunk[:n])
                    sent += n
            except OSError:
                pass
            self.close_connection = True
            return
        else:
            rel = self.path
        body = self._file(rel.split("?")[0])
        if body is None:
            return self._send(404, b"missing")
        self._send(200, body)


class RecordingXmlRpcServer(xmlrpc.server.SimpleXMLRPCServer):
    def mode(self):
        try:
            with open(os.path.join(self.folder, "mode")) as f:
                words = f.read().split()
                return words[0] if words else "ok"
        except OSError:
            return "ok"

    def _marshaled_dispatch(self, data, dispatch_method=None, path=None):
        mode = self.mode()
        if mode == "empty":
            return b""
        if mode == "nonxml":
            return b"Service temporarily unavailable"
        if mode == "fault":
            return xmlrpc.client.dumps(xmlrpc.client.Fault(3, "busy"), methodresponse=True).encode()
        return super()._marshaled_dispatch(data, dispatch_method, path)


class RecordingHandler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xmlrpc/", "/RPC2")
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def decode_request_content(self, data):
        server = self.server
        with server.lock:
            server.count += 1
            name = os.path.join(server.folder, "call-%d.txt" % server.count)
        with open(name + ".tmp", "wb") as f:
            f.write(self.requestline.encode() + b"\r\n")
            f.write(str(self.headers).replace("\n", "\r\n").encode())
            f.write(data)
        os.rename(name + ".tmp", name)
        if server.mode() == "http500":
            self.send_error(500, "Internal Server Error")
            return None
        return super().decode_request_content(data)


def main():
    www, rpc = sys.argv[1], sys.argv[2]
    FileHandler.root = www
    files = QuietServer(("127.0.0.1", 0), FileHandler)
    calls = RecordingXmlRpcServer(("127.0.0.1", 0), RecordingHandler, logRequests=False,
                                  allow_none=True)
    calls.folder = rpc
    calls.count = 0
    calls.lock = threading.Lock()
    calls.register_function(lambda *args: True, "ClientControl.UsageStatistics_1")
    threading.Thread(target=files.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (files.server_address[1], calls.server_address[1]), flush=True)
    calls.serve_forever()


if __name__ == "__main__":
    main()
