// Device identity and facts of the group Addition (the device side; the text side lives in
// app/utils/addition.h). The facts come from platform/device.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Addition {

// The stored device GUID (settings key "MarskClient_GUIDNEWKEY"), made on first use from the
// hardware address. Without a readable hardware address it is made from a random UUID instead, so
// that such machines do not all share one GUID; either way it is stored once and kept.
std::string GUID();
// MD5 of the hardware address text; nothing when there is no hardware address.
std::optional<std::string> customIdentifier();
// The identity interface's hardware address as "%02X:%02X:%02X:%02X:%02X:%02X"; nothing (and one
// console line saying why) when it cannot be read.
std::optional<std::string> macAddress();
// A fresh random UUID text (upper-case, hyphenated).
std::string UUID();
std::string machine();
std::string appVersion();
// "Marsk" (phone or no idiom) or "Marsk HD", then app version, system name, system version and
// machine, joined with ";". Built once per process.
std::string defaultUserAgent();

// Carrier "name_mccmnc"; nothing without a carrier name.
std::optional<std::string> carrier();
// Total bytes under the directory (directories add their own size too; links are not followed).
uint64_t fileDirSize(const std::string& path);
bool isCameraAvailable();
bool supportCamera();
bool supportPhotoLibrary();
bool isDeviceSupportedM3U8();
bool isDeviceVersionGE3Dot2();
uint64_t totalDiskSpace();
uint64_t freeDiskSpace();
std::optional<std::string> netAgent();
// The advertising identifier; the empty text on a system whose major version is below 6.
std::string getIDFA();

}  // namespace Addition
