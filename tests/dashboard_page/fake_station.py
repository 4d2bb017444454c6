"""A small stand-in for the station's dashboard server, on 127.0.0.1: the page's files with the
station's headers, a snapshot at /api/state, the event stream at /events and the actions at
/api/action, with the token and origin rules. The tests set the snapshot and read the actions
it took; `stop()` and `start()` again (on the same port) are a station that went away and came
back.
"""
import http.server
import json
import os
import socketserver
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


class FakeStation:
    def __init__(self, page_dir, snapshot, token="t0ken-42", looking_needs_token=False, port=0):
        self.page_dir = page_dir
        self.token = token
        self.looking_needs_token = looking_needs_token
        self.snapshot = snapshot
        self.actions = []      # (action body, headers) of every accepted action
        self.refused = []      # (status, path, headers) of every refused request
        self.event_queries = []  # the query of every /events request
        self.answer = {"ok": True, "message": "slot {slot}: next board"}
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
                if path in ("/", "/index.html", "/dashboard.js", "/dashboard.css"):
                    name = "index.html" if path in ("/", "/index.html") else path[1:]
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
                answer["message"] = answer["message"].format(slot=action.get("slot", ""))
                self.reply(200, answer)

        self.server = _Server(("127.0.0.1", self.port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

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
        with self.lock:
            self.lock.wait_for(lambda: len(self.actions) >= count, timeout=timeout)
            return list(self.actions)
