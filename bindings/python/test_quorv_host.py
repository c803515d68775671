"""The Python module against the real library: a TCP rule forwards, counts and goes."""
import socket
import threading
import unittest

import quorv_host


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EchoServer:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        with conn:
            while data := conn.recv(4096):
                conn.sendall(data)


class ContextTest(unittest.TestCase):
    def test_forwards_counts_and_removes(self):
        server = EchoServer()
        port = free_port()
        with quorv_host.Context() as ctx:
            rule = ctx.add_rule("tcp", port, "127.0.0.1", server.port, listen_address="127.0.0.1")
            self.assertEqual("listening", next(ctx.events(timeout=5))["type"])
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(b"ping")
                self.assertEqual(b"ping", c.recv(4))
            rule.update(deny="all")
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                try:
                    got = c.recv(4)
                except ConnectionResetError:
                    got = b""
                self.assertEqual(b"", got)  # turned away
            rule.update(allow="")
            status = ctx.status()
            self.assertEqual(1, len(status))
            self.assertIs(rule, status[0]["rule"])
            self.assertEqual(4, status[0]["bytes_to_dest"])
            rule.remove()
            self.assertEqual("removed", next(e["type"] for e in ctx.events(timeout=5) if e["type"] == "removed"))

    def test_errors_raise_with_the_library_code(self):
        with quorv_host.Context() as ctx:
            with self.assertRaises(quorv_host.QuorvError) as caught:
                ctx.add_rule("tcp", 70000, "127.0.0.1", 80)
            self.assertEqual(-2, caught.exception.code)  # out of range
            holder = socket.socket()
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            with self.assertRaises(quorv_host.QuorvError) as caught:
                ctx.add_rule("tcp", holder.getsockname()[1], "127.0.0.1", 80, listen_address="127.0.0.1")
            self.assertEqual(-5, caught.exception.code)  # address in use
            holder.close()


if __name__ == "__main__":
    unittest.main()
