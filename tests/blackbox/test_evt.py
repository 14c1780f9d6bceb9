"""The "EVT" command of a running daemon: matching payloads are posted, anything else is
refused with an ERROR reply and nothing is posted."""
import os
import sys
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest  # noqa: E402

LOG = "/tmp/qxui.log"


class EvtCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        qxtest.start_daemon(log=LOG)

    @classmethod
    def tearDownClass(cls):
        qxtest.stop_daemon()

    def mark_log(self):
        """Puts a marker line into the log (refusals are logged) and returns it."""
        self.__class__.counter = getattr(self.__class__, "counter", 0) + 1
        marker = "MARKER-%d" % self.__class__.counter
        qxtest.control('EVT,<%s eventId="82"/>' % marker)
        self.assertTrue(qxtest.wait_for(lambda: marker in (qxtest.read(LOG) or "")))
        return marker

    def test_event_without_payload_is_posted(self):
        marker = self.mark_log()
        out, code = qxtest.control('EVT,<StringPayload eventId="42"/>')
        self.assertEqual((out, code), ("OK", 0))
        # EVT_CLEAR_LOG restarts the log file: the marker is gone, the file begins anew.
        self.assertTrue(qxtest.wait_for(lambda: marker not in (qxtest.read(LOG) or marker)))
        self.assertIn("Log Started", qxtest.read(LOG))

    def test_broken_xml(self):
        out, code = qxtest.control("EVT,<bad")
        self.assertEqual((out, code), ("ERROR:XML load failed", 2))

    def test_mismatched_class_is_refused_and_nothing_posted(self):
        cases = [
            '<StringPayload eventId="82" string="x"/>',        # EVT_GET_PASSWORD
            '<StringPayload eventId="90" string="x"/>',        # EVT_IPC_REQUEST
            '<QualifiedAddressPayload eventId="29"/>',         # EVT_APP_EXIT_REQUEST
            '<StringPayload eventId="31" string="-1"/>',       # integer-carrying id
            '<StringPayload string="no id"/>',
        ]
        for xml in cases:
            with self.subTest(xml=xml):
                marker = self.mark_log()
                out, code = qxtest.control("EVT," + xml)
                self.assertTrue(out.startswith("ERROR: "), out)
                self.assertEqual(code, 2)
                # Still alive and nothing posted: an exit request would end it, a log
                # clear would drop the marker.
                self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
                self.assertIn(marker, qxtest.read(LOG))

    def test_matching_payload_reaches_its_handler(self):
        # EVT_APP_EXIT_REQUEST carries a class scripts cannot build; EVT_CUSTOM_COMMAND
        # with a StringPayload is accepted and logged by nobody yet, so check the reply.
        out, code = qxtest.control('EVT,<StringPayload eventId="62" string="USER,&quot;x&amp;y&quot;"/>')
        self.assertEqual((out, code), ("OK", 0))
        self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))

    def test_unprivileged_user_is_refused(self):
        r = qxtest.run("-t", 'EVT,<StringPayload eventId="42"/>', user=65534)
        self.assertEqual(r.stdout.rstrip("\n"), "ERROR: Permission denied")
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
