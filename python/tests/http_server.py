"""A real HTTP server for the tests: nginx serving one directory on a loopback port.

Everything nginx writes (pid file, logs, temporary files) stays in a temporary
directory; it runs in the foreground as one process under the test's own user
(as root too: without a master process there is no switch to another user),
and the test stops it. The access log records each request's Range header and
status, so a test can see that byte ranges were asked for.
"""

import os
import shutil
import socket
import subprocess
import time

import pytest

_TEMP_PATHS = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")


def nginx_binary():
    return shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx", "/sbin/nginx") if os.access(p, os.X_OK)), None)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _config(root, state, port, built):
    temp = "".join(f"    {name}_temp_path {state}/{name};\n" for name in _TEMP_PATHS
                   if f"--without-http_{name}_module" not in built)
    return f"""daemon off;
master_process off;
worker_processes 1;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format ranges '$request_method $uri "$http_range" $status $body_bytes_sent';
    access_log {state}/access.log ranges;
{temp}    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        autoindex on;
    }}
}}
"""


class Server:
    def __init__(self, root, state):
        self.root = root
        self.state = state
        self.process = None
        self.url = None

    def start(self):
        binary = nginx_binary()
        built = subprocess.run([binary, "-V"], capture_output=True, text=True).stderr
        for attempt in range(5):  # the free port may be taken meanwhile
            port = _free_port()
            conf = os.path.join(self.state, "nginx.conf")
            with open(conf, "w") as f:
                f.write(_config(self.root, self.state, port, built))
            self.process = subprocess.Popen(
                [binary, "-p", self.state, "-e", os.path.join(self.state, "error.log"),
                 "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if self._wait_for(port):
                self.url = f"http://127.0.0.1:{port}"
                return self
            err = self.process.stderr.read().decode()
            self.process.wait()
            if "Address already in use" not in err + self.error_log():
                break
        raise RuntimeError(f"nginx did not start: {err}{self.error_log()}")

    def _wait_for(self, port, limit=30.0):
        """True once the port accepts, False if nginx ends first."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1.0):
                    return True
            except OSError:
                time.sleep(0.02)  # polling for the event "accepts", not a fixed delay
        return False

    def error_log(self):
        try:
            with open(os.path.join(self.state, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def access_log(self):
        with open(os.path.join(self.state, "access.log")) as f:
            return f.read().splitlines()

    def access_log_once(self, done, limit=30.0):
        """The access log as soon as done(lines) holds (nginx logs a request just after
        answering it), or as it stands after `limit` seconds."""
        deadline = time.monotonic() + limit
        while True:
            lines = self.access_log()
            if done(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)  # polling for the event "logged", not a fixed delay

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.process.stderr.close()


@pytest.fixture(scope="module")
def http_server(tmp_path_factory):
    """nginx serving a fresh directory: .root (the directory), .url, .access_log()."""
    if nginx_binary() is None:
        pytest.skip("nginx is not installed (Debian: nginx-light)")
    pytest.importorskip("aiohttp", reason="fsspec's HTTP file system needs aiohttp "
                                          "(Debian: python3-aiohttp)")
    root = tmp_path_factory.mktemp("served")
    state = tmp_path_factory.mktemp("nginx")
    # nginx runs as this user; the served files must be readable to it, which
    # they are, and its state directory writable, which it is.
    server = Server(str(root), str(state)).start()
    try:
        yield server
    finally:
        server.stop()
