"""Server administration for the fake server: it answers MSG_ADMIN_REQUEST with a test
dialog document encrypted with its administration password, decrypts every MSG_REMOTE_EXEC
with its own cipher code, records the command and replies with scripted answers, and
re-keys on MSG_SET_ADMIN_PASSWORD. Nothing here is shared with the client's code.

Cipher: Blowfish in CFB64 mode, IV 5A E2 91 C4 3B 8D F6 2E for every buffer, key = the
password's UTF-8 bytes zero-padded to 8. From python3-cryptography, or `openssl enc` when
that module lacks Blowfish.

    admin = AdminOffer(password="secret")
    with FakeServer(on_message=admin.on_message) as fake: ...
    admin.commands  -> [(command, callback, extra), ...] as decrypted by the fake
"""
import struct
import subprocess
import threading
import warnings

import fake_server as fs

MSG_ADMIN_REQUEST, MSG_ADMIN_GUI, MSG_REMOTE_EXEC, MSG_REMOTE_EXEC_ACK = 54, 55, 56, 57
MSG_SET_ADMIN_PASSWORD = 69
IV = bytes.fromhex("5AE291C43B8DF62E")


def admin_key(password):
    key = password.encode("utf-8")
    return key + b"\0" * (8 - len(key)) if len(key) < 8 else key


def _crypt(password, data, encrypt):
    key = admin_key(password)
    try:
        warnings.filterwarnings("ignore", message=".*Blowfish.*")
        try:
            from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
            from cryptography.hazmat.decrepit.ciphers.modes import CFB
        except ImportError:
            from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
            from cryptography.hazmat.primitives.ciphers.modes import CFB
        from cryptography.hazmat.primitives.ciphers import Cipher
        c = Cipher(Blowfish(key), CFB(IV))
        op = c.encryptor() if encrypt else c.decryptor()
        return op.update(data) + op.finalize()
    except ImportError:
        # OpenSSL wants 16 key bytes; Blowfish cycles its key, so K||K is K for 8 bytes.
        k = key + key if len(key) == 8 else key
        args = ["openssl", "enc", "-provider", "legacy", "-provider", "default", "-bf-cfb", "-nosalt",
                "-K", k.hex(), "-iv", IV.hex()] + ([] if encrypt else ["-d"])
        return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def encrypt(password, data):
    return _crypt(password, data, True)


def decrypt(password, data):
    return _crypt(password, data, False)


def pack_texts(first, callback="", extra=""):
    a, b, c = (t.encode("utf-8") for t in (first, callback, extra))
    return struct.pack("<III", len(a), len(b), len(c)) + a + b + c


def unpack_texts(plain):
    if len(plain) < 12:
        return None
    l1, l2, l3 = struct.unpack_from("<III", plain)
    if l1 + l2 + l3 > len(plain) - 12:
        return None
    body = plain[12:]
    return (body[:l1].decode("utf-8", "replace"), body[l1:l1 + l2].decode("utf-8", "replace"),
            body[l1 + l2:l1 + l2 + l3].decode("utf-8", "replace"))


TEST_SCRIPT = """
RemoteExec("uptime", "onUptime")
def onUptime(result) { RemoteExec("got:" + result) }
def buttonClicked(name) { RemoteExec("click:" + name, "onClick", name) }
def onClick(result, name) { RemoteExec("clicked:" + name + ":" + result) }
def choiceSelected(name, text) { RemoteExec("choice:" + name + ":" + text) }
def checkClicked(name, checked) { RemoteExec("check:" + name + ":" + to_string(checked)) }
"""


def test_document(script=TEST_SCRIPT):
    return ("""<?xml version="1.0" encoding="UTF-8"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.5.3.0">
<object class="wxDialog" name="mainDialog">
 <title>Admin</title>
 <object class="wxBoxSizer"><orient>wxVERTICAL</orient>
  <object class="sizeritem"><object class="wxButton" name="btnReboot"><label>Reboot Server</label></object></object>
  <object class="sizeritem"><object class="wxButton" name="btnApply"><label>&amp;Apply</label></object></object>
  <object class="sizeritem"><object class="wxChoice" name="choiceMode">
   <content><item>standalone</item><item>part of an existing network</item></content></object></object>
  <object class="sizeritem"><object class="wxCheckBox" name="chkSsh"><label>Enable/Disable SSH</label></object></object>
  <object class="sizeritem"><object class="wxTextCtrl" name="txtName"><value>tarrow</value></object></object>
 </object>
</object>
<object class="script" name="script"><![CDATA[""" + script + """]]></object>
</resource>
""").encode("utf-8")


class AdminOffer:
    """The on_message hook of a FakeServer that offers administration."""

    def __init__(self, password="secret", document=None, answers=None):
        self.password = password
        self.document = document if document is not None else test_document()
        # command -> result; the callback name and extra text are echoed as servers do.
        self.answers = dict(answers or {"uptime": "up 5 min"})
        self.commands = []
        self.password_changes = []
        self.raw_requests = []
        self.lock = threading.Lock()

    def on_message(self, peer, entry, msg):
        kind = entry["type"]
        payload = msg[33:]
        if kind == MSG_ADMIN_REQUEST:
            peer.send(fs.message(MSG_ADMIN_GUI, encrypt(self.password, self.document)))
            return True
        if kind == MSG_REMOTE_EXEC:
            texts = unpack_texts(decrypt(self.password, payload))
            with self.lock:
                self.raw_requests.append(payload)
                self.commands.append(texts)
            if texts and texts[0] in self.answers:
                answer = pack_texts(self.answers[texts[0]], texts[1], texts[2])
                peer.send(fs.message(MSG_REMOTE_EXEC_ACK, encrypt(self.password, answer)))
            return True
        if kind == MSG_SET_ADMIN_PASSWORD:
            plain = decrypt(self.password, payload)
            new = plain[:-1].decode("utf-8", "replace") if plain.endswith(b"\0") else None
            with self.lock:
                self.password_changes.append(new)
            if new is not None:
                self.password = new
            return True
        return False

    def send_gui(self, peer):
        """The administration document, unasked (the after_login hook of a FakeServer)."""
        peer.send(fs.message(MSG_ADMIN_GUI, encrypt(self.password, self.document)))
