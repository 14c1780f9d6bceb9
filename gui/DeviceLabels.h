#pragma once
// How a device node looks: its icon, its label and its bold state, and the order of
// sibling nodes. Plain functions of the record, shared by the tree and its tests.

#include <cstdint>
#include <initializer_list>

#include <wx/string.h>

#include "gui/TreeItemData.h"

// Indices into the tree's image list.
enum TreeImage : int {
    kImageClosed = 0,
    kImageConnecting = 1,
    kImageConnected = 2,
    kImageSecure = 3,
    kImageDevice = 4,
    kImageWebcam = 5,
    kImageHandheld = 6,
    kImageMassStorage = 7,
    kImagePrinter = 8,
    kImageBluetooth = 9,
    kImageKeyboard = 10,
    kImageMouse = 11,
    kImageConnect = 12,
    kImageAudio = 13,
    kImageRoot = 14,
    kImageSmartcard = 15,
    kImageSerial = 16,
    kImageWheel = 17,
    kImageIlok = 18,
    kImageKvmDisplay = 19,
    kImageKvmKeyMouse = 20,
    kImageKvmAtx = 21,
    kImageKvmAtxRed = 22,
    kImageKvmAtxGreen = 23,
    kImageHub = 24,
    kTreeImageCount = 25,
};

// The embedded SVG of each image, in index order.
extern const char* const kTreeImageNames[kTreeImageCount];

inline bool isValidTreeImage(long index) { return index >= 0 && index < kTreeImageCount; }

// The built-in icon of a new device node.
int chooseDeviceIcon(const DeviceEvent& record);

// The translated texts a label is made of, looked up once.
struct TreeTexts {
    wxString inUseByYou;
    wxString inUseElsewhere;
    wxString inUseByAt;  // "%s" user, "%s" host
    wxString portText;
    wxString connecting;
    static TreeTexts translated();
};

// The label and bold state of a device or hub node.
struct DeviceLabel {
    wxString text;
    bool bold = false;
};
DeviceLabel makeDeviceLabel(const DeviceTreeItemData& data, bool showHubs, uint16_t makerVendorId, const TreeTexts& texts);

// The in-use part of a label: empty when free.
wxString inUseText(const DeviceEvent& data, const TreeTexts& texts, bool& bold);

// Sibling order: the "connecting" text sorts after everything else, the rest by full text.
int compareTreeLabels(const wxString& a, const wxString& b, const wxString& connecting);

// Fills each "%s" of a translated format in turn ("%%" is a percent sign); a format with
// fewer or other placeholders never reads past its arguments.
wxString fillFormat(const wxString& format, std::initializer_list<wxString> args);

// Text from a server or another process made fit for one line of a label: control
// characters become blanks and the text is cut to a bounded length.
wxString labelSafe(const wxString& text);
constexpr size_t kMaxLabelPart = 256;
