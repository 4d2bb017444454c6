"""The servers the page's tests run against, both on 127.0.0.1 and both driven the same way: the
tests set the snapshot and the answer to actions, and read the actions taken as the station's
input lines; `stop()` and `start()` again (on the same port) are a station that went away and
came back.

FakeStation: a small stand-in in Python for the station's dashboard server (the page's files
with the station's headers, the snapshot, the event stream, the actions with the token and
origin rules) that also keeps every request, for the tests that look at what the page sent.
ScriptedServer: the dashboard's own server (dashboard_page_server) with a scripted station.
"""
import http.server
import json
import os
import re
import socketserver
import subprocess
import threading

CSP = ("default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
       "script-src 'self'; frame-ancestors 'none'")
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png"}
ACTIONS = {"next", "reflash", "all", "scan"}
MAX_BODY = 4096


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def LineOf(action):
    """The station's input line an action stands for."""
    if action.get("action") in ("next", "reflash"):
        return str(action.get("slot", ""))
    if action.get("action") == "all":
        return "all"
    return str(action.get("text", ""))


class FakeStation:
    inspectable = True

    def __init__(self, page_dir, snapshot, token="t0ken-0123456789abcdef", looking_needs_token=False, port=0):
        self.page_dir = page_dir
        self.token = token
        self.looking_needs_token = looking_needs_token
        self.snapshot = snapshot
        self.actions = []      # (action body, headers) of every accepted action
        self.refused = []      # (status, path, headers) of every refused request
        self.event_queries = []  # the query of every /events request
        self.answer = {"ok": True, "message": "done"}
        self.lock = threading.Condition()
        self.version = 0
        self.port = port
        self.server = None
        self.start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def url(self, path="/", token=True):
        return self.origin + path + ("?token=" + self.token if token else "")

    def start(self):
        station = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def headers_common(self, status, content_type, length=None):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Security-Policy", CSP)
                self.send_header("X-Content-Type-Options", "nosniff")
                self.send_header("Cache-Control", "no-store")
                if length is not None:
                    self.send_header("Content-Length", str(length))

            def reply(self, status, body, content_type="application/json"):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.headers_common(status, content_type, len(data))
                self.end_headers()
                self.wfile.write(data)

            def refuse(self, status):
                with station.lock:
                    station.refused.append((status, self.path, dict(self.headers)))
                self.reply(status, {"ok": False, "message": "refused"})

            def query_token(self):
                _, _, query = self.path.partition("?")
                for part in query.split("&"):
                    key, _, value = part.partition("=")
                    if key == "token":
                        return value
                return None

            def may_look(self):
                token = self.query_token()
                if token is None:
                    return not station.looking_needs_token
                return token == station.token

            def do_GET(self):
                path = self.path.partition("?")[0]
                name = "index.html" if path == "/" else path[1:]
                if name in os.listdir(station.page_dir) and not name.startswith("."):
                    with open(os.path.join(station.page_dir, name), "rb") as f:
                        data = f.read()
                    self.reply(200, data, TYPES[os.path.splitext(name)[1]])
                elif path == "/api/state":
                    if not self.may_look():
                        return self.refuse(403)
                    with station.lock:
                        self.reply(200, station.snapshot)
                elif path == "/events":
                    with station.lock:
                        station.event_queries.append(self.path.partition("?")[2])
                    if not self.may_look():
                        return self.refuse(403)
                    self.stream()
                else:
                    self.reply(404, {"ok": False, "message": "not found"})

            def stream(self):
                self.headers_common(200, "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                seen = -1
                try:
                    while True:
                        with station.lock:
                            station.lock.wait_for(lambda: station.version != seen or station.server is None, timeout=15)
                            if station.server is None:
                                return
                            changed = station.version != seen
                            seen = station.version
                            line = json.dumps(station.snapshot, separators=(",", ":"))
                        self.wfile.write(("event: state\ndata: %s\n\n" % line).encode() if changed else b": keep-alive\n\n")
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError, OSError):
                    return

            def do_POST(self):
                path = self.path.partition("?")[0]
                if path != "/api/action":
                    return self.reply(404, {"ok": False, "message": "not found"})
                length = int(self.headers.get("Content-Length") or 0)
                if length > MAX_BODY:
                    self.close_connection = True
                    return self.refuse(413)
                body = self.rfile.read(length)
                origin = self.headers.get("Origin")
                if self.headers.get("X-Brenvik-Token") != station.token or (origin is not None and origin != station.origin):
                    return self.refuse(403)
                try:
                    action = json.loads(body)
                    if not isinstance(action, dict) or action.get("action") not in ACTIONS:
                        raise ValueError
                except ValueError:
                    return self.refuse(400)
                with station.lock:
                    station.actions.append((action, dict(self.headers)))
                    station.lock.notify_all()
                    answer = dict(station.answer)
                self.reply(200, answer)

        self.server = _Server(("127.0.0.1", self.port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def running(self):
        return self.server is not None

    def set_answer(self, ok, message):
        with self.lock:
            self.answer = {"ok": ok, "message": message}

    def stop(self):
        """The station goes away: its streams end and nothing answers on its port."""
        server = self.server
        with self.lock:
            self.server = None
            self.lock.notify_all()
        server.shutdown()
        server.server_close()

    def set_snapshot(self, snapshot):
        with self.lock:
            self.snapshot = snapshot
            self.version += 1
            self.lock.notify_all()

    def wait_actions(self, count, timeout=10):
        """The input lines of the actions taken, once there are `count` (or after `timeout`)."""
        with self.lock:
            self.lock.wait_for(lambda: len(self.actions) >= count, timeout=timeout)
            return [LineOf(a) for a, _ in self.actions]


class ScriptedServer:
    """dashboard_page_server: the dashboard's server itself, its station scripted here."""
    inspectable = False
    ADDRESS = re.compile(r"^address http://127\.0\.0\.1:(\d+)/\?token=(\S+)$")

    def __init__(self, program, snapshot, token="t0ken-0123456789abcdef", port=0):
        self.program = program
        self.token = token
        self.snapshot = snapshot
        self.port = port
        self.lines = []
        self.answer = (True, "done")
        self.lock = threading.Condition()
        self.process = None
        self.start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def running(self):
        return self.process is not None

    def url(self, path="/", token=True):
        return self.origin + path + ("?token=" + self.token if token else "")

    def _send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def start(self):
        self.process = subprocess.Popen([self.program, self.token, str(self.port)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = self.process.stdout.readline().decode().strip()
        m = self.ADDRESS.match(first)
        if not m:
            raise RuntimeError("dashboard_page_server said %r %r" % (first, self.process.stderr.read().decode()))
        self.port = int(m.group(1))
        self.reader = threading.Thread(target=self._read, args=(self.process.stdout,), daemon=True)
        self.reader.start()
        self.set_answer(*self.answer)
        self.set_snapshot(self.snapshot)

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("action "):
                with self.lock:
                    self.lines.append(line[len("action "):])
                    self.lock.notify_all()

    def set_snapshot(self, snapshot):
        self.snapshot = snapshot
        self._send("snapshot " + json.dumps(snapshot, separators=(",", ":")))

    def set_answer(self, ok, message):
        self.answer = (ok, message)
        self._send("answer %s %s" % ("ok" if ok else "refused", message))

    def stop(self):
        process, self.process = self.process, None
        process.stdin.close()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()
        process.stderr.close()
        self.reader.join(timeout=5)

    def wait_actions(self, count, timeout=10):
        with self.lock:
            self.lock.wait_for(lambda: len(self.lines) >= count, timeout=timeout)
            return list(self.lines)
