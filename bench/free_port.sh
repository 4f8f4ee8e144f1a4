# Sourced by the bench scripts. free_port prints a loopback port that was
# free a moment ago, below the ephemeral range, where the generator's own
# tens of thousands of client ports (and their TIME_WAITs) cannot collide
# with a listener.
free_port() {
  /usr/bin/python3 - <<'PY'
import random, socket
for _ in range(200):
    port = random.randrange(20000, 32000)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
PY
}
