"""TLS for the fake server (Python `ssl`, i.e. OpenSSL): the server side of a session on an
accepted socket or on a socket the fake opened itself towards the client's TLS reverse
listener (the client stays the TLS client either way). Certificates come from
make_tls_certs.sh."""
import os
import ssl
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def make_certs(directory):
    """Makes the test CA, server and client certificates in directory; returns it."""
    subprocess.run([os.path.join(HERE, "make_tls_certs.sh"), directory], check=True)
    return directory


def server_context(cert_dir, require_client_cert=False, cert="server"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(cert_dir, cert + ".pem"), os.path.join(cert_dir, cert + ".key"))
    if require_client_cert:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(cert_dir, "ca.pem"))
    return ctx


def wrap(sock, ctx):
    """The server side of TLS on sock; the handshake runs later, on the peer's own thread."""
    return ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)


def handshake(sock):
    """Runs the handshake; returns what the transcript records about it."""
    sock.do_handshake()
    entry = {"event": "tls", "version": sock.version(), "cipher": sock.cipher()[0]}
    cert = sock.getpeercert()
    if cert:
        entry["client"] = dict(x[0] for x in cert.get("subject", ())).get("commonName", "")
    return entry
