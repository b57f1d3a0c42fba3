// Ids of the dialog templates, their controls and the string table of bmr.
#pragma once

namespace bmr::res {

// Dialog templates.
constexpr int IDD_BMR_DIALOG = 102;
constexpr int IDD_PROGRESS = 103;
constexpr int IDD_DEVICE_MGMT = 129;
constexpr int IDD_DEVICE_PROPERTIES = 130;
constexpr int IDD_MGMT = 131;
constexpr int IDD_NET = 132;
constexpr int IDR_MAINFRAME = 128;  // the dialog icon

// Main dialog.
constexpr int IDC_NETWORK = 1000;
constexpr int IDC_ADDRESS = 1003;
constexpr int IDC_COMMAND_PROMPT = 1005;
constexpr int IDC_HOST_NAME = 1019;
constexpr int IDC_SAVE_HOST_NAME = 1021;
constexpr int IDC_NETWORK_SETTINGS = 1023;
constexpr int IDC_DEVICES_MANAGEMENT = 1025;
constexpr int IDC_REGISTRATION_TOOL = 1026;
constexpr int IDC_STATUS = 1027;
constexpr int IDC_KEEP_SETTINGS = 1028;
constexpr int IDC_LANGUAGE = 1030;

// Kit disk preparation.
constexpr int IDC_PROGRESS = 1029;

// Registration Tool.
constexpr int IDC_MGMT_ADDRESS = 1001;
constexpr int IDC_MGMT_CODE = 1002;
constexpr int IDC_MGMT_RESET = 1004;
constexpr int IDC_MGMT_STATUS = 1006;

// Devices Management and Properties.
constexpr int IDC_INSTALL_DRIVERS = 1007;
constexpr int IDC_DEVICE_TREE = 1008;
constexpr int IDC_PROPERTY_TREE = 1009;

// Network Settings.
constexpr int IDC_NET_ADAPTER = 1010;
constexpr int IDC_NET_MAC = 1011;
constexpr int IDC_NET_SPEED_DUPLEX = 1012;
constexpr int IDC_NET_AUTO_IP = 1013;
constexpr int IDC_NET_STATIC_IP = 1014;
constexpr int IDC_NET_AUTO_DNS = 1015;
constexpr int IDC_NET_STATIC_DNS = 1016;
constexpr int IDC_NET_IP = 1017;
constexpr int IDC_NET_MASK = 1018;
constexpr int IDC_NET_GATEWAY = 1020;
constexpr int IDC_NET_DNS1 = 1022;
constexpr int IDC_NET_DNS2 = 1024;

// String table.
constexpr int IDS_DISCONNECTED = 134;
constexpr int IDS_CONNECTED = 135;
constexpr int IDS_CONNECTING = 138;
constexpr int IDS_NO_DISK = 143;
constexpr int IDS_NO_STORAGE_ADAPTER = 144;
constexpr int IDS_NO_NETWORK_ADAPTER = 145;
constexpr int IDS_LOW_MEMORY_2GB = 142;
constexpr int IDS_LOW_MEMORY_1GB = 158;
constexpr int IDS_REBOOT_NOW = 146;
constexpr int IDS_BOOT_MISMATCH = 147;
constexpr int IDS_APPLY_HOST_NAME = 148;
constexpr int IDS_HOST_NAME_REQUIRED = 149;
constexpr int IDS_HOST_NAME_TOO_LONG = 150;
constexpr int IDS_HOST_NAME_FIRST_CHARACTER = 151;
constexpr int IDS_HOST_NAME_CHARACTERS = 152;
constexpr int IDS_RPC_MODE = 153;
constexpr int IDS_HTTP_MODE = 154;
constexpr int IDS_NO_CONNECTED_ADAPTER = 155;
constexpr int IDS_NETWORK_CHANGE_FAILED = 156;
constexpr int IDS_PROPERTIES = 157;
constexpr int IDS_SHUTDOWN = 159;
constexpr int IDS_REBOOT = 160;
constexpr int IDS_CONFIRM_SHUTDOWN = 161;
constexpr int IDS_MGMT_ADDRESS_REQUIRED = 162;
constexpr int IDS_MGMT_CODE_REQUIRED = 163;
constexpr int IDS_MGMT_CONNECT_FAILED = 164;
constexpr int IDS_MGMT_LOCAL_SERVICE_FAILED = 165;
constexpr int IDS_COMMAND_FAILED = 166;

}  // namespace bmr::res
