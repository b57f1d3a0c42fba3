// Numbers of the dialog model: command ids, message box types and answers,
// and the notification codes the dialogs' message maps name. Values are the
// Windows ones, so that handlers written against them read as usual.
#pragma once
#include <cstdint>

namespace platform::ui {

// Answers of a modal dialog or a message box.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
// The id of controls that no handler addresses (labels, group boxes).
constexpr int IDC_STATIC = -1;

// Message box buttons, icons and default-button choice.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_TYPEMASK = 0xF;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_ICONMASK = 0xF0;
constexpr unsigned MB_DEFBUTTON2 = 0x100;
constexpr unsigned MB_DEFBUTTON3 = 0x200;
constexpr unsigned MB_DEFMASK = 0xF00;

// Notification codes.
constexpr int BN_CLICKED = 0;
constexpr int CBN_SELCHANGE = 1;
constexpr int EN_CHANGE = 0x300;
constexpr int NM_CLICK = -2;
constexpr int NM_RETURN = -4;
constexpr int NM_RCLICK = -5;
constexpr int IPN_FIELDCHANGED = -860;

// Overlay images of tree items (0: none).
constexpr int TREE_OVERLAY_NONE = 0;

}  // namespace platform::ui
