#pragma once
// Splitting one command-interface request into its command word and arguments.

#include <cstdint>

#include <wx/string.h>

struct ParsedRequest {
    wxString text;     // as received (a pipe request still ends with its line end)
    wxString trimmed;  // white space removed at both ends
    wxString word;     // first token, trimmed and upper-cased
    wxString a1, a2, a3;  // the next three tokens as they stand
    bool hasThirdToken = false;  // a2 exists (the word being the first token), even empty

    // Everything after the n-th "," of trimmed; empty when there are fewer commas.
    wxString afterComma(int n) const;
};

ParsedRequest parseRequest(const wxString& text);

// A leading unsigned decimal number of the text (after leading blanks), 0 when none.
// Values past the type's range wrap, as a plain digit-by-digit reading does.
uint64_t leadingDecimal(const wxString& text);

// The same with an optional sign, for settings values ("-1" is a valid integer setting).
long leadingSignedDecimal(const wxString& text);

// True when text is true-ish for the boolean commands: "1" or "TRUE" in any case.
bool isTrueText(const wxString& text);
