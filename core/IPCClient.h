#pragma once
#include <wx/string.h>

// Sends one request to the running client's local socket and reads its whole reply.
// On failure the error text says why and the result is false. A listener that is neither
// root nor this process's user is not trusted. A reply that has not ended within timeoutMs
// is a failure ("ERROR: ..."): the client took the request and never answered.
constexpr int kIPCReplyTimeoutMs = 75000;  // the client itself gives up on an answer after 70 s
bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error, int timeoutMs = kIPCReplyTimeoutMs);
