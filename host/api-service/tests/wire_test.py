"""The extension's side of tvlink's wire, spoken with Debian's python3-thrift against the wire
test host: handshake bytes, ApiService and EventService calls in the Thrift JSON protocol over
native-messaging frames, closing and end of input.

usage: wire_test.py <tvlink-wire-test> <generated python folder>
"""
import json
import os
import struct
import sys
import unittest

HOST = sys.argv[1]
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/support"))
del sys.argv[1:]

from thrift.Thrift import TApplicationException  # noqa: E402
from thrift.protocol import TJSONProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from tvlink.ttypes import EventType, ErrorCode, Exception as ApiException  # noqa: E402
from tvlink_peer import HOST_HANDSHAKE, api, events, frame, token_guid  # noqa: E402
import tvlink_peer  # noqa: E402

RUN_DIR = tvlink_peer.work_folder()

# A later transport version than the host's own is accepted.
PEER_HANDSHAKE = dict(tvlink_peer.PEER_HANDSHAKE,
                      transportVersion={"major": 9, "minor": 1, "patch": 0})


class WireTest(unittest.TestCase):
    def tearDown(self):
        host = getattr(self, "host", None)
        if host:
            host.kill()

    def start(self, handshake=True):
        """One run of the wire test host, spoken to frame by frame."""
        self.host = tvlink_peer.Host(HOST, RUN_DIR.name, args=(),
                                     handshake=PEER_HANDSHAKE if handshake else False)
        return self.host

    def close(self, host):
        """Closes the session as the extension does; the host must end cleanly. Its stderr."""
        host.send({"type": 1})
        return self.assert_clean_end(host, [{"type": 1}])

    def assert_clean_end(self, host, expected_rest):
        rest, rc, stderr = host.finish()
        self.assertEqual(rest, expected_rest)
        self.assertEqual(rc, 0, stderr)
        return stderr

    def test_handshake_bytes(self):
        host = self.start(handshake=False)
        self.assertEqual(host.first_frame, HOST_HANDSHAKE)
        host.close_input()
        _, rc, stderr = host.finish()
        self.assertEqual(rc, 1)
        self.assertIn("[error]: Unexpected EOF during handshake", stderr)

    def test_api_calls(self):
        host = self.start()
        channel = api(host)
        info = channel.call("nativeInfo")
        self.assertEqual((info.platform, info.version), ("windows-x86", "6.1.1"))

        channel.send_payload([1, "nativeInfo", 1, -5, {}])
        self.assertEqual(host.read_data(0), [1, "nativeInfo", 2, -5, {"0": {"rec": {
            "1": {"str": "windows-x86"}, "2": {"str": "6.1.1"}}}}])

        # Unknown method, arguments skipped; the channel goes on.
        channel.send_payload([1, "Login", 1, 7, {"1": {"str": "x"}, "2": {"lst": ["i32", 1, 5]}}])
        reply = host.read_data(0)
        self.assertEqual(reply[:4], [1, "Login", 3, 7])
        buffer = TTransport.TMemoryBuffer(json.dumps(reply, separators=(",", ":")).encode())
        protocol = TJSONProtocol.TJSONProtocol(buffer)
        protocol.readMessageBegin()
        error = TApplicationException()
        error.read(protocol)
        self.assertEqual(error.type, TApplicationException.UNKNOWN_METHOD)
        self.assertEqual(error.message, "Invalid method name: 'Login'")

        with self.assertRaises(ApiException) as failure:
            channel.call("login", "whatever", "")
        self.assertEqual((failure.exception.code, failure.exception.additionalInfo),
                         (ErrorCode.wrongPin, ""))
        # A oneway-typed call is still answered.
        channel.send_payload([1, "login", 4, 3, {"1": {"str": "nope"}, "2": {"str": "1"}}])
        self.assertEqual(host.read_data(0), [1, "login", 2, 3, {"1": {"rec": {
            "1": {"i32": 1}, "2": {"str": "Token with such guid is absent"}}}}])
        with self.assertRaises(TApplicationException) as unexpected:
            channel.call("queryCerts", "{}")
        self.assertEqual(unexpected.exception.type, TApplicationException.UNKNOWN)
        self.assertEqual(unexpected.exception.message, "stub: no certificates for {}")

        self.close(host)

    def test_only_frames_reach_standard_output(self):
        host = self.start()
        info = api(host).call("proxyInfo")
        self.assertEqual((info.port, info.auth), (0, ""))
        stderr = self.close(host)
        self.assertIn("stray text on standard output", stderr)

    def test_a_reply_over_the_frame_limit_is_answered_with_an_error(self):
        host = self.start()
        channel = api(host)
        with self.assertRaises(TApplicationException) as failure:
            channel.call("queryCerts", "oversize")
        self.assertEqual(failure.exception.type, TApplicationException.UNKNOWN)
        self.assertRegex(failure.exception.message,
                         r"^The reply of \d+ bytes is larger than a native-messaging frame may be$")
        self.assertEqual(channel.call("nativeInfo").version, "6.1.1")  # the channel goes on
        stderr = self.close(host)
        self.assertIn("Refused to send a native-messaging frame of", stderr)

    def test_ill_formed_utf8_in_a_reply_and_a_log_line_goes_out_mended(self):
        host = self.start()
        channel = events(host)
        self.assertEqual(channel.call("waitForEvent"), EventType.logEntry)
        self.assertEqual(channel.call("logEntry").level, 3)
        for _ in range(2):  # both channels go on
            with self.assertRaises(TApplicationException) as failure:
                api(host).call("queryCerts", "ill-formed")
            self.assertEqual(failure.exception.message, "stub: PIN \ufffd \ufffd\u0439")
            self.assertEqual(channel.call("waitForEvent"), EventType.logEntry)
            entry = channel.call("logEntry")
            self.assertEqual((entry.level, entry.message), (1, "stub: PIN \ufffd \ufffd\u0439"))
        self.close(host)

    def test_browser_gone_before_a_reply(self):
        host = self.start()
        self.assertEqual(events(host).call("waitForEvent"), EventType.logEntry)
        running = host.threads()
        host.proc.stdout.close()
        api(host).send("nativeInfo")
        host.wait_for_fewer_threads(running)  # the reply's write failed and ended the API task
        host.close_input()
        self.assertEqual(host.proc.wait(), 0)  # not killed by SIGPIPE

    def test_event_exchange(self):
        host = self.start()
        channel = events(host)
        self.assertEqual(channel.call("waitForEvent"), EventType.logEntry)
        entry = channel.call("logEntry")
        self.assertEqual(entry.level, 3)
        self.assertRegex(entry.message, r"^\S.* \S+, build: \S+$")
        self.assertGreater(entry.timestamp, 1600000000 * 10**9)
        with self.assertRaises(ApiException) as wrong:
            channel.call("tokenConnected")
        self.assertEqual(wrong.exception.additionalInfo, "Wrong event type")

        self.assertIsNone(api(host).call("startEventLoop"))
        with self.assertRaises(ApiException) as again:
            api(host).call("startEventLoop")
        self.assertEqual(again.exception.additionalInfo, "Event loop has been already started")

        # The attach line comes before the token's event.
        self.assertEqual(channel.call("waitForEvent"), EventType.logEntry)
        self.assertEqual(channel.call("logEntry").message,
                         "Detect attaching of Tavinel ONYX (1.0.2.5)[60 KB free of 64 KB]. "
                         "Rest User PIN attempts: 10/10")
        self.assertEqual(channel.call("waitForEvent"), EventType.tokenConnected)
        guid = token_guid("0A1B2C3D", model="ONYX")
        self.assertEqual(channel.call("tokenConnected"), guid)
        self.assertEqual(channel.call("tokenConnected"), guid)
        with self.assertRaises(ApiException):
            channel.call("logEntry")
        self.assertEqual([t.guid for t in api(host).call("queryTokens")], [guid])
        self.assertIsNone(api(host).call("login", guid, "1234"))

        # End of input while waitForEvent is pending: the exit reply is still written.
        channel.send("waitForEvent")
        api(host).call("connect", "await-wait", 4, "")
        host.close_input()
        self.assertEqual(channel.receive("waitForEvent"), EventType.exit)
        self.assert_clean_end(host, [])

    def test_close_while_waiting(self):
        host = self.start()
        channel = events(host)
        self.assertEqual(channel.call("waitForEvent"), EventType.logEntry)
        channel.send("waitForEvent")
        api(host).call("connect", "await-wait", 2, "")
        # One write: the second close is never read, the host stops reading after the first.
        close = struct.pack("<I", 10) + b'{"type":1}'
        host.send_raw(close + close)
        self.assert_clean_end(host, [{"type": 1}])

    def test_malformed_api_payload_ends_only_the_api_channel(self):
        host = self.start()
        channel = events(host)
        self.assertEqual(channel.call("waitForEvent"), EventType.logEntry)
        running = host.threads()  # both tasks answer by now
        api(host).send_payload(["not", "thrift"])
        host.wait_for_fewer_threads(running)  # the API task has ended
        with open(host.stderr_path, "rb") as err:  # logged when it happened, not at the end
            self.assertRegex(err.read().decode(errors="replace"), r"\]\[error\]: .+")
        api(host).send("nativeInfo")  # stays unanswered
        self.assertEqual(channel.call("logEntry").level, 3)
        host.close_input()
        stderr = self.assert_clean_end(host, [])
        self.assertEqual(host.inbox[0], [])
        self.assertRegex(stderr, r"\]\[error\]: .+")

    def test_reply_message_stops_the_processor(self):
        host = self.start()
        self.assertEqual(events(host).call("waitForEvent"), EventType.logEntry)
        running = host.threads()
        api(host).send_payload([1, "nativeInfo", 2, 1, {}])
        host.wait_for_fewer_threads(running)
        api(host).send("nativeInfo")  # stays unanswered
        host.close_input()
        stderr = self.assert_clean_end(host, [])
        self.assertEqual(host.inbox[0], [])
        self.assertIn("received invalid message type 2 from client", stderr)

    def test_framing_errors_end_the_host_cleanly(self):
        cases = [
            ("unknown message type", lambda h: h.send({"type": 5}),
             "Wrong transport message: unexpected type of message", EventType.exit),
            ("wrong channel", lambda h: h.send({"type": 2, "channel": 2, "payload": []}),
             "Wrong transport message: wrong data channel", EventType.exit),
            ("zero length", lambda h: h.send_raw(struct.pack("<I", 0)), "parse", EventType.exit),
            ("invalid JSON", lambda h: h.send_raw(struct.pack("<I", 3) + b"{x}"), "parse",
             EventType.exit),
            ("short body", lambda h: h.send_raw(struct.pack("<I", 10) + b"{}"),
             "FixedLengthSource: unexpected EOF", EventType.exit),
            # The refusal is logged at once, so the pending call gets that log record first.
            ("oversize frame", lambda h: h.send_raw(struct.pack("<I", 1024 * 1024 + 1)),
             "Refused a native-messaging frame of 1048577 bytes", EventType.logEntry),
            # 200 KB, under the size limit; refused as it is read instead of crashing the host.
            ("deep nesting", lambda h: h.send_raw(frame(b'{"type":2,"channel":0,"payload":' +
                                                        b"[" * 100000 + b"]" * 100000 + b"}")),
             "Refused a native-messaging frame nested deeper than", EventType.logEntry),
            ("fractional type", lambda h: h.send({"type": 1.5}),
             'Wrong transport message: "type" is not an integer', EventType.exit),
            ("channel over 32 bits",
             lambda h: h.send({"type": 2, "channel": 2**32, "payload": [1, "nativeInfo", 1, 1, {}]}),
             'Wrong transport message: "channel" is not an integer', EventType.exit),
        ]
        for name, act, text, first_event in cases:
            with self.subTest(name):
                host = self.start()
                channel = events(host)
                self.assertEqual(channel.call("waitForEvent"), EventType.logEntry)
                channel.send("waitForEvent")  # pending: must still end with exit
                api(host).call("connect", "await-wait", 2, "")
                act(host)
                host.close_input()
                self.assertEqual(channel.receive("waitForEvent"), first_event)
                rest, rc, stderr = host.finish()
                self.assertEqual(rest, [])
                self.assertEqual(rc, 1)
                self.assertIn(text, stderr)

    def test_a_flooded_channel_ends_the_host(self):
        host = self.start()
        channel = events(host)
        self.assertEqual(channel.call("waitForEvent"), EventType.logEntry)
        channel.send("waitForEvent")  # pending: the payloads after it wait in the queue
        api(host).call("connect", "await-wait", 2, "")
        call = [1, "waitForEvent", 1, 0, {}]
        message = {"type": 2, "channel": 1, "payload": call}
        host.send_raw(b"".join(frame(json.dumps(message).encode()) for _ in range(40)))
        host.close_input()
        self.assertEqual(channel.receive("waitForEvent"), EventType.logEntry)
        _, rc, stderr = host.finish()
        self.assertEqual(rc, 1)
        self.assertIn("holds 32 unread messages", stderr)
        self.assertIn("Wrong transport message: too many unread messages", stderr)


if __name__ == "__main__":
    tvlink_peer.main(RUN_DIR)
