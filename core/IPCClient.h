#pragma once
#include <wx/string.h>

// Sends one request to the running client's local socket and reads its whole reply.
// On failure the error text says why and the result is false. A listener that is neither
// root nor this process's user is not trusted.
bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error);
