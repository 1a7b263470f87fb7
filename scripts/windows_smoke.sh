#!/usr/bin/env bash
# Cross-builds tests/windows (the libraries from scripts/windows_deps.sh) and
# runs it under Wine through ctest, against a loopback HTTP server started
# here and a loopback port that is closed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-windows-smoke

bash "$root/scripts/windows_deps.sh"

nice cmake -S "$root/tests/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
nice cmake --build "$build" -j 2 >/dev/null

# Answers every POST with its path and body; picks a free port and tells it
# on its first line. A second port is bound then closed, for the refused case.
server=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$server"' EXIT
python3 -u - >"$server/out" 2>"$server/log" <<'PY' &
import http.server, socket

class Echo(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        reply = b"POST " + self.path.encode() + b" " + body
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

closed = socket.socket()
closed.bind(("127.0.0.1", 0))
closed_port = closed.getsockname()[1]
closed.close()
server = http.server.HTTPServer(("127.0.0.1", 0), Echo)
print(server.server_address[1], closed_port)
server.timeout = 60  # ends by itself if left behind
while True:
    server.handle_request()
PY
server_pid=$!
for _ in $(seq 50); do [ -s "$server/out" ] && break; sleep 0.1; done
read -r port closed_port <"$server/out"

source "$root/scripts/wine_session.sh"
wine_session_start "$build"
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$server"; wine_session_end' EXIT
export VANTREL_SMOKE_URL=http://127.0.0.1:$port
export VANTREL_SMOKE_REFUSED_URL=http://127.0.0.1:$closed_port/
cd "$build" && ctest --output-on-failure --timeout 300
