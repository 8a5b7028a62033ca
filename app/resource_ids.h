// Ids of the program's compiled-in resources: dialog templates, their controls, icons and PNG
// artwork (type "BIN").
#pragma once

#include <cstdint>

// Icons (type "ICON", PNG data).
constexpr uint32_t IDI_READY = 101;
constexpr uint32_t IDI_INDEXING = 103;

// Dialog templates.
constexpr uint32_t IDD_PHONES_PAGE = 108;
constexpr uint32_t IDD_CONFIRM_PASSCODE = 109;
constexpr uint32_t IDD_GENERAL_PAGE = 110;
constexpr uint32_t IDD_LINK_DEVICE = 116;
constexpr uint32_t IDD_HOW_TO_IMPORT = 119;
// The set-up wizard: its frame and the page of each step.
constexpr uint32_t IDD_WIZARD = 122;
constexpr uint32_t IDD_WIZARD_FOLDER = 112;
constexpr uint32_t IDD_WIZARD_SEARCH = 114;
constexpr uint32_t IDD_WIZARD_PASSCODE = 115;
constexpr uint32_t IDD_WIZARD_FINISH = 111;
constexpr uint32_t IDD_WIZARD_MORE_PHOTOS = 123;

// PNG artwork.
constexpr uint32_t IDB_LOGO = 1027;
constexpr uint32_t IDB_HOW_TO_IMPORT = 1029;
constexpr uint32_t IDB_PHOTOS_BUSY = 1030;
constexpr uint32_t IDB_FINISHED = 1031;
constexpr uint32_t IDB_SEARCH_BUSY = 1036;
constexpr uint32_t IDB_MORE_PHOTOS = 1044;
constexpr uint32_t IDB_MORE_PHOTOS_FLAT = 1045;

// Controls.
constexpr int32_t IDC_PHONE_LIST = 1003;
constexpr int32_t IDC_UNLINK = 1006;
constexpr int32_t IDC_LINK_PHONE = 1018;
constexpr int32_t IDC_CONFIRM = 3;
constexpr int32_t IDC_START_AT_LOGON = 1012;
constexpr int32_t IDC_TITLE1 = 1021;
constexpr int32_t IDC_TITLE2 = 1022;
constexpr int32_t IDC_LINK = 1023;
constexpr int32_t IDC_LOGO = 1024;
constexpr int32_t IDC_VERSION = 1025;
constexpr int32_t IDC_WEB_LINK = 1026;
constexpr int32_t IDC_IMAGE = 1028;
constexpr int32_t IDC_DIGITS = 1040;
// The set-up wizard's controls.
constexpr int32_t IDC_WIZARD_BROWSE = 1014;
constexpr int32_t IDC_WIZARD_FOLDER = 1016;
constexpr int32_t IDC_TITLE3 = 1023;
constexpr int32_t IDC_WIZARD_ROLLER = 1033;
constexpr int32_t IDC_WIZARD_FINISH_PICTURE = 1034;
constexpr int32_t IDC_WIZARD_QUIT = 1037;
constexpr int32_t IDC_WIZARD_NEXT = 1038;
constexpr int32_t IDC_WIZARD_CONFIRM = 1039;
constexpr int32_t IDC_WIZARD_FINISH = 1041;
constexpr int32_t IDC_WIZARD_MORE_PICTURE = 1042;
constexpr int32_t IDC_WIZARD_CLOSE = 1043;
constexpr int32_t IDC_WIZARD_PAGE_AREA = 12039;
