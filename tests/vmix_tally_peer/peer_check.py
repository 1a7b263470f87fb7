"""A client of the vMix tally server written from vMix's TCP API documentation
alone, with nothing of Vantrel's: it greets, subscribes, and follows the tally
as a tally light made for vMix does. The server runs as a process, its
executable named by VANTREL_TALLY_SERVER. Loopback only."""

import os
import re
import socket
import subprocess
import time
import unittest

TIMEOUT = 5.0


def until(done):
    end = time.monotonic() + TIMEOUT
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


class Server:
    """The server process: one command a line, one answer a line."""

    def __init__(self):
        self.process = subprocess.Popen(
            [os.environ["VANTREL_TALLY_SERVER"]],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.port = int(self.process.stdout.readline())

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n")

    def publish(self, tally):
        assert self.command("publish " + tally) == "ok"

    def stop(self):
        self.process.stdin.close()
        self.process.wait(TIMEOUT)
        self.process.stdout.close()


class Client:
    """A vMix TCP API client: CR LF ended UTF-8 lines both ways."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.pending = b""

    def send(self, command):
        self.socket.sendall(command.encode("utf-8") + b"\r\n")

    def line(self):
        while b"\r\n" not in self.pending:
            chunk = self.socket.recv(4096)
            if not chunk:
                raise AssertionError("the server ended the link; left: %r" % self.pending)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\r\n", 1)
        text = line.decode("utf-8")
        assert "\r" not in text and "\n" not in text, "a line end inside a line: %r" % text
        return text

    def close(self):
        self.socket.close()


class VmixTallyServerTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.publish("0120")
        self.client = Client(self.server.port)

    def tearDown(self):
        self.client.close()
        self.server.stop()

    def test_greets_subscribes_and_follows_the_tally(self):
        # On connect: "VERSION OK <version>", a dotted vMix version number.
        self.assertRegex(self.client.line(), r"^VERSION OK \d+(\.\d+)+$")
        # SUBSCRIBE TALLY is answered "SUBSCRIBE OK TALLY ...", then the tally at once.
        self.client.send("SUBSCRIBE TALLY")
        self.assertRegex(self.client.line(), r"^SUBSCRIBE OK TALLY\b")
        self.assertEqual(self.client.line(), "TALLY OK 0120")
        # The server's status says so, once its thread has looked up from sending.
        self.assertTrue(
            until(lambda: self.server.command("clients") == self.local_address() + "=subscribed")
        )
        # Every change follows as an event: 0 off, 1 program, 2 preview.
        for tally in ["1020", "0012", "2100"]:
            self.server.publish(tally)
            self.assertEqual(self.client.line(), "TALLY OK " + tally)

    def test_answers_tally_and_refuses_the_rest_in_vmix_form(self):
        self.client.line()
        self.client.send("TALLY")
        self.assertEqual(self.client.line(), "TALLY OK 0120")
        # A command the server does not serve: "<COMMAND> ER <message>".
        self.client.send("FUNCTION Cut")
        self.assertRegex(self.client.line(), r"^FUNCTION ER \S")
        self.client.send("SUBSCRIBE ACTS")
        self.assertRegex(self.client.line(), r"^SUBSCRIBE ER \S")
        # Commands in any case, as vMix takes them.
        self.client.send("subscribe tally")
        self.assertRegex(self.client.line(), r"^SUBSCRIBE OK TALLY\b")
        self.assertEqual(self.client.line(), "TALLY OK 0120")

    def test_unsubscribe_ends_the_events(self):
        self.client.line()
        self.client.send("SUBSCRIBE TALLY")
        self.client.line()
        self.client.line()
        self.client.send("UNSUBSCRIBE TALLY")
        self.assertRegex(self.client.line(), r"^UNSUBSCRIBE OK TALLY\b")
        self.server.publish("2001")
        # No event came between: the next line answers this.
        self.client.send("TALLY")
        self.assertEqual(self.client.line(), "TALLY OK 2001")

    def local_address(self):
        host, port = self.client.socket.getsockname()
        return "%s:%d" % (host, port)


class LinkedBridge:
    """The whole bridge linked to a fake switcher of one type, answering a
    line per command."""

    def __init__(self, switcher):
        self.process = subprocess.Popen(
            [os.environ["VANTREL_LINKED_OUTPUTS"], switcher],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        line = self.process.stdout.readline().rstrip("\n")
        if line != "linked":
            self.stop()
            raise AssertionError("%s: %s" % (switcher, line))

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n")

    def stop(self):
        self.process.stdin.close()
        self.process.wait(TIMEOUT)
        self.process.stdout.close()


class FollowsEverySwitcherTest(unittest.TestCase):
    """A light made for vMix follows vMix, TriCaster and ATEM alike through the
    tally server of a bridge linked to each."""

    def test_follows_every_cut(self):
        for switcher in ["vMix", "TriCaster", "ATEM"]:
            with self.subTest(switcher=switcher):
                bridge = LinkedBridge(switcher)
                try:
                    first = bridge.ask("show 12")
                    self.assertRegex(first, r"^120*$")
                    client = Client(int(bridge.ask("serve")))
                    try:
                        self.assertRegex(client.line(), r"^VERSION OK ")
                        client.send("SUBSCRIBE TALLY")
                        self.assertRegex(client.line(), r"^SUBSCRIBE OK TALLY\b")
                        self.assertEqual(client.line(), "TALLY OK " + first)
                        # Each cut arrives as the next line, nothing between.
                        for tally in ["21", "01", "102"]:
                            told = bridge.ask("show " + tally)
                            self.assertRegex(told, "^" + tally + "0*$")
                            self.assertEqual(client.line(), "TALLY OK " + told)
                    finally:
                        client.close()
                finally:
                    bridge.stop()


if __name__ == "__main__":
    unittest.main()
